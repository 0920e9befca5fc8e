'use strict';
// Which program starts which child process in the tests.
//
// Peers and fixture generators never load the module, so they run on the host's node:
// KORVELDB_PEER_NODE names it by path (the armhf suite runs under emulation, and an emulated
// process can start host programs only). The test-only tools of this build go through
// KORVELDB_EMULATOR, a command line such as "qemu-arm-static -L ROOT", when it is set; a node like
// the running one (process.execPath) is routed the same way by emulated_node.js.

const hostNode = process.env.KORVELDB_PEER_NODE || process.execPath;

const emulator = (process.env.KORVELDB_EMULATOR || '').split(' ').filter(Boolean);

// [file, args] for one of this build's programs.
function ownProgram(file, args = []) {
  return emulator.length ? [emulator[0], [...emulator.slice(1), file, ...args]] : [file, args];
}

// [file, args] that start a node like the running one with `args`, through the emulator where this
// node is the emulated one (for commands that exec it themselves, which emulated_node.js can't see).
function thisNode(args = []) {
  return emulator.length && process.arch === 'arm'
    ? [emulator[0], [...emulator.slice(1), process.execPath, ...args]]
    : [process.execPath, args];
}

module.exports = { hostNode, ownProgram, thisNode };
