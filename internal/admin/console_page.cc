/*
 * Holds the operator console as two string literals, the page and the script that drives it. The
 * script finds its elements by id, so an id renamed in one literal must be renamed in the other.
 * Sign-in puts the name and credential in session storage, call() sends them as X-Operator and
 * Authorization, and a 401 drops the credential and brings the sign-in panel back. A look-up makes
 * render() set `current`, the openid that revoking, adjusting and the CSV download then act on.
 * The field names that render() reads have to match the JSON of the look-up in player.cc.
 */
#include "internal/admin/console_page.h"

namespace varnholt::admin {

// The page holds no data of its own: everything comes from the API with the operator's
// credential, which stays in this tab's session storage. Texts from the stores are only ever
// set as text, never parsed as HTML.
const std::string_view kConsoleHtml = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>varnholt console</title>
<style>
  body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; }
  h1 { font-size: 1.3em; } h2 { font-size: 1.1em; margin-top: 1.5em; }
  section { margin-bottom: 1em; } .hidden { display: none; }
  table { border-collapse: collapse; margin-top: .5em; }
  th, td { border: 1px solid #ccc; padding: .2em .5em; text-align: left; }
  dl { display: grid; grid-template-columns: max-content auto; gap: .2em 1em; }
  dt { font-weight: bold; } #message { padding: .5em; min-height: 1.4em; }
  #message.error { background: #fdd; } #message.ok { background: #dfd; }
  #confirm-panel { border: 2px solid #c60; padding: .5em; margin-top: .5em; }
  input[type=text], input[type=password], input[type=number] { width: 18em; }
</style>
</head>
<body>
<h1>varnholt console</h1>
<div id="message" role="status"></div>

<section id="signin-panel">
  <h2>Sign in</h2>
  <label>Your name <input id="operator" type="text" autocomplete="username"></label>
  <label>Credential <input id="secret" type="password" autocomplete="current-password"></label>
  <button id="signin">Sign in</button>
</section>

<section id="work" class="hidden">
  <p>Signed in as <b id="who"></b> <button id="signout">Sign out</button></p>
  <h2>Find a player</h2>
  <select id="by">
    <option value="openid">openid</option>
    <option value="uuid">device id (uuid)</option>
    <option value="order">order number</option>
    <option value="transaction">App Store transaction id</option>
  </select>
  <input id="q" type="text"> <button id="search">Search</button>

  <div id="player" class="hidden">
    <h2>Player</h2>
    <dl>
      <dt>openid</dt><dd id="player-openid"></dd>
      <dt>id</dt><dd id="player-id"></dd>
      <dt>nickname</dt><dd id="player-nickname"></dd>
      <dt>balance</dt><dd id="player-bean"></dd>
      <dt>real-name verified</dt><dd id="player-auth"></dd>
      <dt>live tokens</dt><dd id="live-tokens"></dd>
    </dl>
    <button id="revoke">Revoke every token</button>

    <h2>Adjust the balance</h2>
    <label>Beans (negative takes away) <input id="amount" type="number" step="1"></label>
    <label>Reason <input id="reason" type="text" maxlength="200"></label>
    <button id="adjust">Adjust…</button>
    <div id="confirm-panel" class="hidden">
      <span id="confirm-text"></span>
      <button id="confirm-adjust">Confirm</button> <button id="cancel-adjust">Cancel</button>
    </div>

    <h2>Orders</h2>
    <table id="orders"><thead><tr><th>order</th><th>beans</th><th>status</th>
      <th>transaction</th><th>settled at</th><th>refund</th></tr></thead><tbody></tbody></table>

    <h2>Ledger (latest first)</h2>
    <button id="csv">Download the whole ledger as CSV</button>
    <table id="ledger"><thead><tr><th>time</th><th>delta</th><th>balance</th><th>reason</th>
      <th>reference</th></tr></thead><tbody></tbody></table>
  </div>
</section>
<script src="/console.js"></script>
</body>
</html>
)html";

// An adjustment takes two steps. "Adjust" fills `pending` with a fresh request_id, and "Confirm"
// posts it; `pending` is cleared after success, so a second press after an error repeats the same
// request_id instead of making a new request. `asked` keeps the request across the awaits, during
// which Cancel may set `pending` to null. An empty amount field becomes 0 and is refused like 0
// itself, and 1.5 fails the integer test. At sign-in the empty openid is no search to
// LookupPlayer, which answers 400, so 401 alone counts as a refused credential.
const std::string_view kConsoleJs = R"js("use strict";
(function () {
  const $ = (id) => document.getElementById(id);
  const store = window.sessionStorage;
  let current = null;  // the player shown
  let pending = null;  // the adjustment waiting for its confirmation

  function say(text, ok) {
    const m = $("message");
    m.textContent = text;
    m.className = ok ? "ok" : "error";
  }

  function show(signedIn) {
    $("signin-panel").classList.toggle("hidden", signedIn);
    $("work").classList.toggle("hidden", !signedIn);
    $("who").textContent = store.getItem("operator") || "";
  }

  async function call(method, path, body) {
    const headers = { "X-Operator": store.getItem("operator") || "" };
    const secret = store.getItem("secret");
    if (secret) headers["Authorization"] = "Bearer " + secret;
    if (body !== undefined) headers["Content-Type"] = "application/json";
    const r = await fetch(path, {
      method, headers, body: body === undefined ? undefined : JSON.stringify(body),
      cache: "no-store",
    });
    if (r.status === 401) {
      store.removeItem("secret");
      show(false);
    }
    return r;
  }

  async function json(r) {
    try { return await r.json(); } catch (e) { return { error: "HTTP " + r.status }; }
  }

  function cell(row, text) {
    const td = document.createElement("td");
    td.textContent = text === null || text === undefined ? "" : String(text);
    row.appendChild(td);
  }

  function fill(tableId, rows, cols) {
    const body = $(tableId).querySelector("tbody");
    body.replaceChildren();
    for (const r of rows) {
      const tr = document.createElement("tr");
      for (const c of cols) cell(tr, c(r));
      body.appendChild(tr);
    }
  }

  function render(p) {
    current = p.player.openid;
    $("player").classList.remove("hidden");
    $("player-openid").textContent = p.player.openid;
    $("player-id").textContent = p.player.id;
    $("player-nickname").textContent = p.player.nickname;
    $("player-bean").textContent = p.player.bean;
    $("player-auth").textContent = p.player.is_auth === 1 ? "yes" : "no";
    $("live-tokens").textContent = p.live_tokens;
    fill("orders", p.orders, [(o) => o.order_id, (o) => o.beans,
      (o) => (o.settled ? "settled" : "open"), (o) => o.transaction_id, (o) => o.settled_at, (o) => o.refund]);
    fill("ledger", p.ledger, [(l) => l.created_at, (l) => l.delta, (l) => l.balance,
      (l) => l.reason, (l) => l.reference]);
  }

  async function lookup(by, value) {
    const r = await call("GET", "/admin/v1/player?" + new URLSearchParams({ [by]: value }));
    const body = await json(r);
    if (!r.ok) {
      $("player").classList.add("hidden");
      current = null;
      return say(body.error || "HTTP " + r.status, false);
    }
    render(body);
    return true;
  }

  $("signin").addEventListener("click", async () => {
    const name = $("operator").value.trim();
    if (!name) return say("Give your name: every action is recorded under it.", false);
    store.setItem("operator", name);
    store.setItem("secret", $("secret").value.trim());
    $("secret").value = "";
    // A look-up of nobody proves the credential without touching any player.
    const r = await call("GET", "/admin/v1/player?openid=");
    if (r.status === 401) return say("The credential was refused.", false);
    show(true);
    say("Signed in.", true);
  });

  $("signout").addEventListener("click", () => {
    store.removeItem("secret");
    show(false);
    say("Signed out.", true);
  });

  $("search").addEventListener("click", async () => {
    const q = $("q").value.trim();
    if (!q) return say("Type what to search for.", false);
    if (await lookup($("by").value, q)) say("Found.", true);
  });

  $("revoke").addEventListener("click", async () => {
    if (!current) return;
    if (!window.confirm("End every login token of " + current + "?")) return;
    const r = await call("POST", "/admin/v1/player/revoke-tokens", { openid: current });
    const body = await json(r);
    if (!r.ok) return say(body.error || "HTTP " + r.status, false);
    await lookup("openid", current);
    say("Ended " + body.revoked + " tokens.", true);
  });

  $("adjust").addEventListener("click", () => {
    if (!current) return;
    const amount = Number($("amount").value);
    const reason = $("reason").value.trim();
    if (!Number.isSafeInteger(amount) || amount === 0) {
      return say("Give a whole number of beans other than 0.", false);
    }
    if (!reason) return say("Give a reason: it goes into the ledger.", false);
    pending = { openid: current, amount, reason, request_id: crypto.randomUUID() };
    $("confirm-text").textContent = (amount > 0 ? "Give " : "Take ") + Math.abs(amount) +
      " beans " + (amount > 0 ? "to " : "from ") + current + " for \"" + reason + "\"?";
    $("confirm-panel").classList.remove("hidden");
  });

  $("cancel-adjust").addEventListener("click", () => {
    pending = null;
    $("confirm-panel").classList.add("hidden");
  });

  $("confirm-adjust").addEventListener("click", async () => {
    if (!pending) return;
    const asked = pending;
    const r = await call("POST", "/admin/v1/player/adjust", asked);
    const body = await json(r);
    if (!r.ok) return say(body.error || "HTTP " + r.status, false);
    pending = null;
    $("confirm-panel").classList.add("hidden");
    $("amount").value = "";
    $("reason").value = "";
    await lookup("openid", asked.openid);
    say("Balance is now " + body.balance + ".", true);
  });

  $("csv").addEventListener("click", async () => {
    if (!current) return;
    const r = await call("GET", "/admin/v1/ledger.csv?" + new URLSearchParams({ openid: current }));
    if (!r.ok) return say((await json(r)).error || "HTTP " + r.status, false);
    const url = URL.createObjectURL(await r.blob());
    const a = document.createElement("a");
    a.href = url;
    a.download = "ledger-" + current + ".csv";
    a.click();
    URL.revokeObjectURL(url);
  });

  show(!!store.getItem("operator") && store.getItem("secret") !== null);
})();
)js";

}  // namespace varnholt::admin
