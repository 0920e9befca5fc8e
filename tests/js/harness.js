'use strict';
// Loads the test-only harness module (the binding layer's readers exposed to tests).
const os = require('os');
const path = require('path');
const holder = { exports: {} };
const { RTLD_NOW, RTLD_DEEPBIND } = os.constants.dlopen;
process.dlopen(holder, path.join(__dirname, '..', '..', 'build', 'korveldb_harness.node'), RTLD_NOW | RTLD_DEEPBIND);
module.exports = holder.exports;
