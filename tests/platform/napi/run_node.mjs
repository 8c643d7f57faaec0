// Runs a Node program in a child process and resolves with how it ended: exit code, signal and
// what it wrote. Children run side by side; a child that never ends is killed by the hang guard
// (`hung` is then true), so that a test fails instead of waiting for ever.
import { spawn } from 'node:child_process';

// `onStdout(stdout, child)` sees everything the child wrote so far, after each piece it writes
// (a test that signals the child once it said something).
export function runNode(args, { env = process.env, cwd = undefined, guardMs = 120000, onStdout = undefined } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    let hung = false;
    child.stdout.setEncoding('utf8').on('data', (d) => {
      stdout += d;
      onStdout?.(stdout, child);
    });
    child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    const guard = setTimeout(() => {
      hung = true;
      child.kill('SIGKILL');
    }, guardMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(guard);
      resolve({ code, signal, stdout, stderr, hung });
    });
  });
}

// How a child ended, for assertion messages.
export const describe = (r) => `code ${r.code}, signal ${r.signal}${r.hung ? ' (hung)' : ''}\n${r.stdout}${r.stderr}`;
