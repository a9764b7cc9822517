// Serves the web directory under /static/ and the widget fixture pages under /fixtures/ on a
// free loopback port, for the widget tests and the web benches; nothing of it is embedded in
// the client.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');

const ROOTS = {
  '/static/': path.join(repoRoot, 'web'),
  '/fixtures/': path.join(here, 'fixtures'),
};

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'application/javascript; charset=utf-8',
  '.mjs': 'application/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

function resolve(urlPath) {
  for (const [prefix, root] of Object.entries(ROOTS)) {
    if (!urlPath.startsWith(prefix)) continue;
    const file = path.resolve(root, decodeURIComponent(urlPath.slice(prefix.length)));
    // Nothing outside the two roots is served.
    if (!file.startsWith(root + path.sep)) return null;
    return file;
  }
  return null;
}

export async function startFixtureServer() {
  const server = http.createServer((request, response) => {
    const file = resolve(new URL(request.url, 'http://localhost').pathname);
    if (!file || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404).end('not found');
      return;
    }
    response.writeHead(200, {
      'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
      'Cache-Control': 'no-cache',
    });
    fs.createReadStream(file).pipe(response);
  });
  server.listen(0, '127.0.0.1');
  await new Promise((done, fail) => {
    server.once('listening', done);
    server.once('error', fail);
  });
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    url: (name) => `${origin}/fixtures/${name}`,
    close: () => new Promise((done) => server.close(done)),
  };
}
