'use strict';
// Preloaded into every node of the armhf suite (NODE_OPTIONS=--require). An emulated process
// cannot exec another emulated program, so a child that is to be a node like this one
// (process.execPath) starts through KORVELDB_EMULATOR, which is a host program. Nodes of the
// host (peers) are left as they are.

const emulator = (process.env.KORVELDB_EMULATOR || '').split(' ').filter(Boolean);

if (emulator.length && process.arch === 'arm') {
  const cp = require('node:child_process');
  const [emu, ...emuArgs] = emulator;
  const self = process.execPath;

  // (file, [args], ...rest) with file === this node becomes (emulator, [..., file, ...args], ...rest).
  const viaEmulator = (fn) => function (file, ...rest) {
    if (file !== self) return fn.call(this, file, ...rest);
    const args = Array.isArray(rest[0]) ? rest.shift() : [];
    return fn.call(this, emu, [...emuArgs, self, ...args], ...rest);
  };
  for (const name of ['spawn', 'spawnSync', 'execFile', 'execFileSync']) cp[name] = viaEmulator(cp[name]);

  // fork runs options.execPath with options.execArgv before the module.
  const fork = cp.fork;
  cp.fork = function (modulePath, args, options) {
    if (!Array.isArray(args)) [args, options] = [[], args];
    const o = { ...options };
    if ((o.execPath || self) === self) {
      o.execArgv = [...emuArgs, self, ...(o.execArgv || process.execArgv)];
      o.execPath = emu;
    }
    return fork.call(this, modulePath, args, o);
  };
}
