'use strict';
// The CommonJS entry: getFolderSize from the native addon (lib/addon.js finds it),
// and measure built on it.

const { getFolderSize } = require('./addon.js').load();
const measure = require('./measure.js').makeMeasure(getFolderSize);

module.exports = { getFolderSize, measure };
