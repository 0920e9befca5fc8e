'use strict';
// Loads the native module and exports exactly what it exports.
//
// The node binary exports its own OpenSSL, zlib, c-ares and nghttp2 symbols. Loaded the ordinary
// way, the module's system libraries (libcurl, gRPC, libssl) would bind to node's copies and mix
// two builds; RTLD_DEEPBIND keeps them on the system's copies.
const fs = require('fs');
const os = require('os');
const path = require('path');

const file = path.join(__dirname, 'build', 'korveldb.node');
const { RTLD_NOW, RTLD_DEEPBIND } = os.constants.dlopen;
const holder = { exports: {} };
try {
  process.dlopen(holder, file, RTLD_NOW | RTLD_DEEPBIND);
} catch (cause) {
  const what = fs.existsSync(file)
    ? `The native module ${file} cannot be loaded: ${cause.message}`
    : `The native module ${file} has not been built.`;
  const error = new Error(`${what}\nBuild it with \`npm rebuild korveldb-client\` in the project that installed ` +
    'this package, or with `make build` in a checkout of its repository.', { cause });
  // The loader's own code stays, for scripts that already test it.
  if (cause && typeof cause.code === 'string') error.code = cause.code;
  throw error;
}
module.exports = holder.exports;
