// Types of the ES module entry (lib/index.mjs): the declarations of index.d.ts, seen
// as an ES module, and its default export, an object of the same functions.
import * as dirtally from './index.js';

export * from './index.js';
export default dirtally;
