// Runs a bench script again inside a network namespace of its own, with
// only loopback and a second loopback address `plainHost` (which the browser
// does not count as a secure origin as it does 127.0.0.1); the PID namespace
// ends every process of the run with it. The script sees `--inside` first.
import { spawn } from 'node:child_process'

export function reRunInNamespace(script, plainHost, argv) {
  const child = spawn(
    'unshare',
    [
      '--net', '--pid', '--fork', '--kill-child', '--mount-proc',
      'bash', '-c',
      'ip link set lo up && ip addr add "$0/32" dev lo && exec node "$1" --inside "${@:2}"',
      plainHost, script, ...argv,
    ],
    { stdio: 'inherit' },
  )
  child.on('exit', (code, signal) => process.exit(code ?? (signal ? 1 : 0)))
}
