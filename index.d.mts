// Type declarations of the ES module entry (index.mjs): the same names as index.d.ts, and the
// module object as the default export.
import * as qavrel from './index.js';

export * from './index.js';
export default qavrel;
