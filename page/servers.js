'use strict';
// Servers screen: the country list, the connection panel and the command
// discipline. This file holds the frame's entry points; the screen fills them.

function drawList() {}
function selectCountry(i) {}
function showConflicts(report) {}

// State reconciliation, every 5 s even when idle.
function reconcile(force) {
  return go('goConnState');
}

function obConnRes(r) {}
function obConnState(st) {}
function obBrowseWarn() {}
function obPing(country, ms, ok) {}
function obLoad(country, load, ms, ok) {}
function obPingRes(r) {}
function obConflicts(report) { showConflicts(report || {}); }
