'use strict';
// Loads the native addon built by `npm install` and exports its getFolderSize.

const path = require('node:path');

const addonPath = path.join(__dirname, '..', 'build', 'dirtally.node');

function load() {
  try {
    return require(addonPath);
  } catch (e) {
    if (e && e.code === 'MODULE_NOT_FOUND' && String(e.message).includes(addonPath)) {
      throw new Error(`dirtally: the native addon is not built (${addonPath} is missing); run \`npm rebuild dirtally\``);
    }
    throw e;
  }
}

const { getFolderSize } = load();
const measure = require('./measure.js').makeMeasure(getFolderSize);

module.exports = { getFolderSize, measure };
