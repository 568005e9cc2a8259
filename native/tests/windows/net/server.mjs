// The HTTPS server the Windows network tests talk to, run on the Linux side
// (Wine programs reach its 127.0.0.1). One TLS port per certificate or protocol
// range, one TCP port that never answers a handshake; what each path answers is
// below. Usage: node server.mjs <certificate folder> <ports file>. The ports file
// is written once every port listens.
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';

const [dir, portsFile] = process.argv.slice(2);
const read = (name) => fs.readFileSync(`${dir}/${name}`);
const open = new Set();

// The bytes of /file/<n>/<seed>; the tests make the same sequence.
function fileBytes(n, seed) {
  const out = Buffer.alloc(n);
  let x = seed >>> 0;
  for (let i = 0; i < n; i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

function response(status, body, extra = '') {
  const b = Buffer.isBuffer(body) ? body : Buffer.from(body);
  return Buffer.concat([Buffer.from(`HTTP/1.1 ${status}\r\nContent-Length: ${b.length}\r\n${extra}\r\n`), b]);
}

const host = process.env.VELMORA_TEST_HOST ?? 'localhost';

function answer(sock, head) {
  const [line, ...headerLines] = head.split('\r\n');
  const target = line.split(' ')[1] ?? '';
  const header = (name) => {
    const h = headerLines.find((l) => l.toLowerCase().startsWith(`${name}:`));
    return h === undefined ? undefined : h.slice(name.length + 1).trim();
  };
  const hold = () => setTimeout(() => sock.destroy(), 20_000).unref();
  let m;
  if ((m = /^\/file\/(\d+)\/(\d+)$/.exec(target))) {
    return sock.end(response('200 OK', fileBytes(Number(m[1]), Number(m[2]))));
  }
  if ((m = /^\/r\/(\d+)$/.exec(target)) && Number(m[1]) > 0) {
    const n = Number(m[1]);
    const next = `/r/${n - 1}`;
    const location = n % 3 === 0 ? `https://${host}${next}` : n % 3 === 1 ? `//${host}${next}` : next;
    const status = ['301 Moved', '302 Found', '303 See Other', '307 Temporary', '308 Permanent'][n % 5];
    return sock.end(response(status, 'moved', `Location: ${location}\r\n`));
  }
  switch (target) {
    case '/echo':
      return sock.end(response('200 OK', head + '\r\n\r\n'));
    case '/elsewhere':
      return sock.end(response('302 Found', '', 'Location: https://other.example/x\r\n'));
    case '/plain':
      return sock.end(response('301 Moved', '', `Location: http://${host}/x\r\n`));
    case '/nowhere':
      return sock.end(response('302 Found', 'no location'));
    case '/big-404':
      return sock.end(response('404 Not Found', fileBytes(1 << 20, 3)));
    case '/range':
      return sock.end(response('206 Partial Content', `0123456789 ${header('range') ?? 'no range'}`,
        'Content-Range: bytes 1000-1009/1010\r\n'));
    case '/chunked':
      return sock.end('HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n\r\n');
    case '/cut':
      sock.write('HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this');
      return setTimeout(() => sock.destroy(), 100);
    case '/until-close':
      return sock.end('HTTP/1.1 200 OK\r\n\r\nto the end');
    case '/stall-head':
      return hold();
    case '/stall-body':
      sock.write('HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n' + 'x'.repeat(300_000));
      return hold();
    case '/silent-body':
      sock.write('HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome');
      return hold();
    default:
      return sock.end(response('200 OK', `final ${target}`));
  }
}

function serve(sock) {
  open.add(sock);
  sock.on('close', () => open.delete(sock));
  sock.on('error', () => {});
  let head = '';
  const onData = (d) => {
    head += d.toString('latin1');
    const end = head.indexOf('\r\n\r\n');
    if (end >= 0) {
      sock.off('data', onData);
      answer(sock, head.slice(0, end));
    }
  };
  sock.on('data', onData);
}

function tlsServer(certFile, keyFile, options = {}) {
  const server = tls.createServer({ cert: read(certFile), key: read(keyFile), ...options }, serve);
  server.on('tlsClientError', () => {});
  return server;
}

const servers = {
  good: tlsServer('good.pem', 'good.key'),
  wrongHost: tlsServer('wrong.pem', 'wrong.key'),
  expired: tlsServer('expired.pem', 'expired.key'),
  untrusted: tlsServer('untrusted-chain.pem', 'untrusted.key'),
  tls11: tlsServer('good.pem', 'good.key', { minVersion: 'TLSv1', maxVersion: 'TLSv1.1', ciphers: 'DEFAULT@SECLEVEL=0' }),
  tls12: tlsServer('good.pem', 'good.key', { minVersion: 'TLSv1.2', maxVersion: 'TLSv1.2' }),
  // Accepts the connection and never says a word.
  stall: net.createServer((sock) => {
    open.add(sock);
    sock.on('close', () => open.delete(sock));
    sock.on('error', () => {});
  }),
};

const ports = {};
await Promise.all(Object.entries(servers).map(([name, server]) => new Promise((resolve) => {
  server.listen(0, '127.0.0.1', () => {
    ports[name] = server.address().port;
    resolve();
  });
})));
fs.writeFileSync(`${portsFile}.tmp`, JSON.stringify(ports));
fs.renameSync(`${portsFile}.tmp`, portsFile);

process.on('SIGTERM', () => {
  for (const s of open) s.destroy();
  for (const server of Object.values(servers)) server.close();
  process.exit(0);
});
