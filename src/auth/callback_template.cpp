/*
 * Builds the page the browser lands on after a Google sign-in, once per process. PAGE_HEAD
 * (styles, markup, the start of the script) and PAGE_SCRIPT (the rest of it) are joined by
 * build_page, which then fills two placeholders: @LOGO@ with the inline image and @REDIRECT_URL@
 * with the site address as a JSON string. get_callback_html keeps the result in a function-local
 * static, so the build runs on the first call only (C++ makes that first initialization
 * thread-safe), and each later call returns a copy.
 */
#include "auth/callback_template.h"

#include <string_view>

#include "foundation/config.h"
#include "foundation/json_text.h"

namespace wrenfold {
namespace {

// The logo and the favicon are inline images: the page must not reach any other host (a
// request elsewhere could leak that a sign-in is happening, or carry the address's secrets).
constexpr std::string_view LOGO_SVG =
    "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 64 64'%3E"
    "%3Ccircle cx='32' cy='32' r='30' fill='%233498db'/%3E"
    "%3Cpath d='M14 22l8 22 10-16 10 16 8-22' fill='none' stroke='white' stroke-width='5' "
    "stroke-linecap='round' stroke-linejoin='round'/%3E%3C/svg%3E";

// Ends inside the script's function, just after REDIRECT_URL is declared, so PAGE_SCRIPT must
// follow it directly. @LOGO@ appears twice (favicon and image) and @REDIRECT_URL@ once; build_page
// fills them.
constexpr std::string_view PAGE_HEAD = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<meta name="referrer" content="no-referrer">
<title>Wrenfold Authentication</title>
<link rel="icon" href="@LOGO@">
<style>
:root {
  --primary-color: #3498db;
  --success-color: #2ecc71;
  --error-color: #e74c3c;
  --light-gray: #f0f4f8;
  --dark-gray: #34495e;
  --text-gray: #555;
}
html, body { height: 100%; margin: 0; }
body {
  font-family: 'Noto Sans', sans-serif;
  display: flex;
  align-items: center;
  justify-content: center;
  background: linear-gradient(135deg, #f5f7fa 0%, #c3cfe2 100%);
}
.auth-container {
  background: white;
  text-align: center;
  padding: 50px;
  border-radius: 12px;
  box-shadow: 0 8px 30px rgba(0, 0, 0, 0.12);
  width: 90%;
  max-width: 400px;
  box-sizing: border-box;
}
.logo { width: 80px; height: 80px; margin-bottom: 25px; }
h2 { font-size: 24px; font-weight: 600; color: var(--dark-gray); margin: 0 0 15px; }
#status { font-size: 16px; line-height: 1.5; min-height: 48px; color: var(--text-gray); margin: 0; }
#status.success { color: var(--success-color); }
#status.error { color: var(--error-color); }
.spinner {
  width: 40px;
  height: 40px;
  margin: 25px auto;
  box-sizing: border-box;
  border: 4px solid var(--light-gray);
  border-top-color: var(--primary-color);
  border-radius: 50%;
  animation: spin 1s linear infinite;
}
@keyframes spin { to { transform: rotate(360deg); } }
</style>
</head>
<body>
<div class="auth-container">
  <img class="logo" src="@LOGO@" alt="Wrenfold Logo">
  <h2 id="title">Authenticating...</h2>
  <p id="status">Please wait while we securely log you in.</p>
  <div id="spinner" class="spinner"></div>
</div>
<script>
(function () {
  'use strict';
  var REDIRECT_URL = @REDIRECT_URL@;
  var REDIRECT_DELAY_MS = 5000;
)PAGE";

// A code in the query wins over a token pair in the fragment. The pair is still posted to
// "/auth/tokens", which the handler refuses with a 403 error object, so settle shows a failure.
// The variables are emptied at the end, after the posts have taken their values.
constexpr std::string_view PAGE_SCRIPT = R"PAGE(
  var heading = document.getElementById('title');
  var statusLine = document.getElementById('status');
  var spinner = document.getElementById('spinner');

  var query = new URLSearchParams(window.location.search);
  var fragment = new URLSearchParams(window.location.hash.replace(/^#/, ''));
  var code = query.get('code') || '';
  var accessToken = fragment.get('access_token') || '';
  var refreshToken = fragment.get('refresh_token') || '';
  // A refused or cancelled sign-in comes back with an error code in the query and the
  // fragment. Only a code-shaped value is shown: anyone can put text into this address.
  var errorCode = query.get('error') || fragment.get('error') || '';
  if (!/^[a-z_]{1,64}$/.test(errorCode)) {
    errorCode = errorCode ? 'unknown_error' : '';
  }
  // The address holds a one-time code or live tokens: take them out of the address bar and
  // the history entry as soon as they are read.
  try {
    window.history.replaceState(null, '', window.location.pathname);
  } catch (e) {}

  function show(title, text, kind) {
    heading.textContent = title;
    statusLine.textContent = text;
    statusLine.className = kind;
    spinner.style.display = 'none';
  }

  function succeeded() {
    show('Authentication Complete',
         '\u2713 Success! Please return to Wrenfold. You will now be redirected to ' +
           REDIRECT_URL + ' in 5 seconds...',
         'success');
    setTimeout(function () { window.location.replace(REDIRECT_URL); }, REDIRECT_DELAY_MS);
  }

  function failed(text) {
    show('Authentication Failed', '\u274C ' + text, 'error');
  }

  function post(path, body) {
    return fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      referrerPolicy: 'no-referrer',
      credentials: 'omit',
      cache: 'no-store'
    }).then(function (response) { return response.json(); });
  }

  // Only a reply that says success counts as a completed sign-in.
  function settle(reply) {
    if (reply && typeof reply === 'object' && reply.status === 'success') {
      succeeded();
      return;
    }
    var reason = reply && typeof reply === 'object' && typeof reply.error === 'string' &&
      reply.error ? reply.error : 'The sign-in could not be completed.';
    if (!/[.!?]$/.test(reason)) {
      reason += '.';
    }
    failed(reason + ' Please return to Wrenfold and try again.');
  }

  function unreachable(error) {
    console.error('Error:', error);
    failed('Wrenfold did not confirm the sign-in. Please return to Wrenfold and try again.');
  }

  if (code) {
    post('/auth/exchange', { code: code }).then(settle, unreachable);
  } else if (accessToken && refreshToken) {
    post('/auth/tokens', { access_token: accessToken, refresh_token: refreshToken })
      .then(settle, unreachable);
  } else if (errorCode) {
    failed('The sign-in did not complete (' + errorCode + '). Please try logging in again.');
  } else {
    failed('No authentication code received. Please try logging in again.');
  }
  code = accessToken = refreshToken = '';
})();
</script>
</body>
</html>
)PAGE";

// The search resumes after the inserted text, so a replacement that contains `from` is never
// scanned again and the loop always ends. Example: replacing "</" with "<\/" (3 characters) in
// "a</b" finds it at 1, gives "a<\/b", then searches from 1 + 3 = 4 and stops.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The order matters: the logo goes in first and the address last, so an address that happened to
// contain "@LOGO@" would stay literal text.
std::string build_page() {
    std::string page(PAGE_HEAD);
    page += PAGE_SCRIPT;
    // Every occurrence is replaced, both the favicon link and the image.
    replace_all(page, "@LOGO@", LOGO_SVG);
    // A JSON string is a valid JavaScript string literal; "</" is broken up so the address can
    // never close the script element.
    std::string redirect = to_json_text(Json(std::string(WEBSITE_URL)), JsonLayout::COMPACT);
    replace_all(redirect, "</", "<\\/");
    replace_all(page, "@REDIRECT_URL@", redirect);
    return page;
}

}  // namespace

// The page depends only on compiled-in values, so one build serves every sign-in.
std::string CallbackTemplate::get_callback_html() {
    static const std::string page = build_page();
    return page;
}

}  // namespace wrenfold
