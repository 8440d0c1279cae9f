'use strict';
// Sign-in, inactive-subscription and account screens.

function obLogin(r) {}
function obNoSub(data) {}
function obSubInfo(info) {}
function obSubs(listText) {}
function showSubs(list) {}

// A confirmed session matters only while a full-window screen is up: the
// page behind it has not booted yet.
function obSessionOk() {
  if (shown('login') || shown('nosub')) {
    hide('nosub');
    boot();
  }
}
