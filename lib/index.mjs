// ESM entry: the same function as the CommonJS entry.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { getFolderSize, measure } = require('./index.js');

export { getFolderSize, measure };
export default { getFolderSize, measure };
