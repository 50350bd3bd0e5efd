// A tiny static server for ui/dist on 127.0.0.1, answering like the shell's
// asset table: a path that is not stored falls back to path + ".html", then
// to /index.html. It sends a strict content security policy (no inline
// script but the page's own, allowed by its digest; no inline style) so that
// a violation shows up in the tests.
import { createHash } from 'node:crypto';
import { createServer, type Server } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, resolve } from 'node:path';
import type { AddressInfo } from 'node:net';

export const CSP =
  "default-src 'self'; connect-src 'self'; img-src 'self' data: https:; style-src 'self'; font-src 'self' data:; script-src 'self'";

/** The policy for a page: CSP, with each inline script of the page allowed by its digest, as the shell does. */
export function policyFor(html: string): string {
  const sources: string[] = [];
  for (const m of html.matchAll(/<script(?![^>]*\ssrc\s*=)[^>]*>([\s\S]*?)<\/script/gi)) {
    sources.push(`'sha256-${createHash('sha256').update(m[1], 'utf8').digest('base64')}'`);
  }
  return sources.length === 0 ? CSP : `${CSP} ${sources.join(' ')}`;
}

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

export interface StaticServer {
  url: string;
  requests: string[];
  close(): Promise<void>;
}

async function isFile(path: string): Promise<boolean> {
  try {
    return (await stat(path)).isFile();
  } catch {
    return false;
  }
}

export async function serveDist(root: string, extra: Record<string, string> = {}): Promise<StaticServer> {
  const base = resolve(root);
  const requests: string[] = [];
  const server: Server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://127.0.0.1').pathname);
    requests.push(path);
    let file: string | null = null;
    if (extra[path]) {
      file = extra[path];
    } else {
      const candidate = normalize(join(base, path === '/' ? '/index.html' : path));
      if (candidate.startsWith(base) && (await isFile(candidate))) file = candidate;
      else if (candidate.startsWith(base) && (await isFile(`${candidate}.html`))) file = `${candidate}.html`;
      else file = join(base, 'index.html');
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': extname(file) === '.html' ? policyFor(body.toString('utf8')) : CSP,
        'Cache-Control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}
