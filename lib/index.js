'use strict';
// The CommonJS entry: getFolderSize from the native addon (lib/addon.js finds it).

const { getFolderSize } = require('./addon.js').load();

module.exports = { getFolderSize };
