// server_proxy: a loopback HTTP proxy between a page host and the devserver that can refuse
// chosen actions, as a server that is down for them would (503). Everything else, the event
// stream included, passes through unchanged.
//
//   const proxy = await serverProxy(h.serverUrl);
//   proxy.refused.add('send_message');   // POST /api/send_message now gets 503
//   proxy.refused.delete('send_message');
//   proxy.close();
import http from 'node:http';

export function serverProxy(target) {
  const upstream = new URL(target);
  const refused = new Set();
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    const action = req.url.startsWith('/api/') ? req.url.slice(5).split('?')[0] : '';
    if (refused.has(action)) {
      req.resume();
      res.writeHead(503, { 'Content-Type': 'application/json', Connection: 'close' });
      res.end('{"error":"unavailable"}');
      return;
    }
    const out = http.request({
      host: upstream.hostname, port: upstream.port, method: req.method, path: req.url, headers: req.headers,
    }, (reply) => {
      res.writeHead(reply.statusCode, reply.headers);
      reply.pipe(res);
    });
    out.on('error', () => res.destroy());
    res.on('close', () => { if (!res.writableFinished) out.destroy(); });
    req.pipe(out);
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}/`,
        refused,
        close() { for (const s of sockets) s.destroy(); server.close(); },
      });
    });
  });
}
