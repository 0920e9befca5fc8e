'use strict';
// Loads the native module and exports exactly what it exports.
//
// The node binary exports its own OpenSSL, zlib, c-ares and nghttp2 symbols. Loaded the ordinary
// way, the module's system libraries (libcurl, gRPC, libssl) would bind to node's copies and mix
// two builds; RTLD_DEEPBIND keeps them on the system's copies.
const os = require('os');
const path = require('path');

const file = path.join(__dirname, 'build', 'korveldb.node');
const { RTLD_NOW, RTLD_DEEPBIND } = os.constants.dlopen;
const holder = { exports: {} };
process.dlopen(holder, file, RTLD_NOW | RTLD_DEEPBIND);
module.exports = holder.exports;
