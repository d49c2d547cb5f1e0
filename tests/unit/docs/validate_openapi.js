// Validates an OpenAPI document against the OpenAPI schemas and resolves every $ref.
// Usage: NODE_PATH=<tools>/node_modules node validate_openapi.js <file>; exit 0 when valid.
"use strict";
const SwaggerParser = require("@apidevtools/swagger-parser");

SwaggerParser.validate(process.argv[2])
  .then((api) => {
    console.log(`valid: ${api.info.title} ${api.info.version} (OpenAPI ${api.openapi})`);
  })
  .catch((err) => {
    console.error(err.message);
    process.exit(1);
  });
