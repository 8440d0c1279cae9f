'use strict';
// Split-traffic picker, server tests and map.

function enterSplit() {}
function drawTests() {}

function obApps(list) {}
function obTestRunning(i) {}
function obTestResult(r) {}
function obTestErr(text) {}
function obTestDone(ok, n) {}
