// ESM entry: the same function as the CommonJS entry.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { getFolderSize } = require('./index.js');

export { getFolderSize };
export default { getFolderSize };
