'use strict';
// Which program starts which child process in the tests.
//
// Peers and fixture generators never load the module, so they run on the host's node:
// KORVELDB_PEER_NODE names it by path (the armhf suite runs under emulation, and an emulated
// process can start host programs only). Children built here (a node that loads the module, the
// test-only tools) go through KORVELDB_EMULATOR, a command line such as "qemu-arm-static -L ROOT",
// when it is set.

const hostNode = process.env.KORVELDB_PEER_NODE || process.execPath;

const emulator = (process.env.KORVELDB_EMULATOR || '').split(' ').filter(Boolean);

// [file, args] for one of this build's programs.
function ownProgram(file, args = []) {
  return emulator.length ? [emulator[0], [...emulator.slice(1), file, ...args]] : [file, args];
}

// [file, args] for a node like this one (the module's), e.g. ownNode(['-e', script]).
function ownNode(args) {
  return ownProgram(process.execPath, args);
}

module.exports = { hostNode, ownProgram, ownNode, emulated: emulator.length > 0 };
