-- Tables of varnholt (MariaDB 10.4+ or MySQL 5.7+). The service never creates or alters them;
-- apply this file before the first start, and again after an upgrade: it only creates the tables
-- that are missing and never touches existing ones or their rows.
--
-- Identity texts compare byte for byte (utf8mb4_bin): "abc" and "ABC" are two players and two
-- orders, never one row found through the other.
--
-- An openid is whatever text a client named as its userid (or 32 hexadecimal characters for a
-- player created by login), so it is stored as TEXT (up to 64 KB). Index keys cannot hold such
-- texts whole, so uniqueness sits on a SHA-256 of the text and lookups use a prefix index.

CREATE TABLE IF NOT EXISTS `user` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `openid` TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `nickname` TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL,
  `bean` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `is_auth` BIGINT NOT NULL DEFAULT 0,
  `openid_sha256` BINARY(32) AS (UNHEX(SHA2(`openid`, 256))) STORED,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_user_openid` (`openid_sha256`),
  KEY `idx_user_openid` (`openid`(64))
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `apple_order` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  -- 24 digits, made by the service.
  `order_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  -- "[15,<beans>]"
  `award` VARCHAR(64) NOT NULL,
  `status` BIGINT NOT NULL DEFAULT 0,
  `url` TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `openid` TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_apple_order_order_id` (`order_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `auth_user` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `channel_id` BIGINT NOT NULL,
  `app_id` BIGINT NOT NULL,
  `user_id` BIGINT NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_auth_user` (`channel_id`, `app_id`, `user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One App Store transaction settles one order: settlement records the verified transaction id
-- here inside its own transaction, and a second settlement of the same id fails on the key.
CREATE TABLE IF NOT EXISTS `apple_transaction` (
  `transaction_id` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `order_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `created_at` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`transaction_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Outcome of a wallet change whose commit answer was lost: the change inserts its own random id
-- here in the same transaction, so finding the id later proves it committed. Rows older than a
-- day are removed lazily by the writers.
CREATE TABLE IF NOT EXISTS `write_outcome` (
  `id` BINARY(16) NOT NULL,
  `created_at` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_write_outcome_created` (`created_at`)
) ENGINE=InnoDB;

-- What operators did on the admin listener: one row per call, whatever its outcome. The operator
-- is the name the caller gave; arguments are JSON with secrets and identity data masked.
CREATE TABLE IF NOT EXISTS `admin_audit` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `created_at` TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `operator` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `action` VARCHAR(64) NOT NULL,
  `target` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `arguments` TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `outcome` VARCHAR(255) NOT NULL,
  `peer` VARCHAR(64) NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_admin_audit_created` (`created_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
