'use strict';
// The CommonJS entry: getFolderSize from the native addon, and measure on the scan
// engine, the second addon (lib/addon.js finds both), loaded at measure's first call.

const addon = require('./addon.js');

const { getFolderSize } = addon.load();
const measure = require('./measure.js').makeMeasure(getFolderSize, () => addon.loadScan().scan);

module.exports = { getFolderSize, measure };
