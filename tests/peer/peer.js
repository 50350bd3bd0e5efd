#!/usr/bin/env node
// A real Socket.IO 4 server on the namespace /workers, for the worker socket tests.
//
// It listens with TLS on 127.0.0.1 (the certificate and key files come from the test, signed by
// the CA that the test makes per run) and is driven by JSON lines on standard input. Everything
// it sees is reported as JSON lines on standard output, so that a test can wait for it:
//   {"type":"listening","port":N}                     once, when it accepts connections
//   {"type":"packet","data":"0/workers,{...}"}        every Engine.IO message packet received
//   {"type":"pong"}                                   every Engine.IO pong received
//   {"type":"connection","auth":{...}}                a namespace connect that reached /workers
//   {"type":"event","name":"worker:ready","args":[]}  every event the worker emits
//   {"type":"disconnect","reason":"..."}              a worker socket went away
//   {"type":"done","id":N}                            a command has been carried out
//
// Commands (one JSON object a line, `id` echoed back in "done"):
//   {"cmd":"mode","mode":"ack"|"reject"|"silent","message":"..."}  how namespace connects are answered
//   {"cmd":"emit","event":"job:assigned","payload":{...}}          to every connected worker
//   {"cmd":"emit_raw","text":"42/workers,..."}                     one raw message packet
//   {"cmd":"disconnect_namespace"}                                 Socket.IO disconnect (41/workers)
//   {"cmd":"close"}                                                Engine.IO close: a WebSocket close frame
//   {"cmd":"drop"}                                                 the TCP connection cut without a close frame
//   {"cmd":"silence"}                                              no more pings (and no ping time-out)
//   {"cmd":"ws_ping"}                                              one WebSocket ping frame to every worker
//   {"cmd":"reset"}                                                mode ack, every worker disconnected
//   {"cmd":"upstream","port":N,"ca":"PEM"}                         where other HTTPS requests go
//   {"cmd":"quit"}
//
// Options: --cert FILE --key FILE [--port N] [--ping-interval MS] [--ping-timeout MS]
'use strict';

const fs = require('fs');
const https = require('https');
const readline = require('readline');
const { Server } = require('socket.io');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

function report(record) {
  process.stdout.write(JSON.stringify(record) + '\n');
}

const httpsServer = https.createServer({
  cert: fs.readFileSync(option('--cert')),
  key: fs.readFileSync(option('--key')),
});

// Requests outside /socket.io/ go to the test's own HTTPS server, so that the service's API and
// its worker socket share one origin as they do for the real service.
let upstream = null;
httpsServer.on('request', (req, res) => {
  if (!upstream) {
    res.writeHead(502, { 'content-type': 'text/plain' });
    res.end('no upstream');
    return;
  }
  const forward = https.request(
    {
      host: '127.0.0.1',
      port: upstream.port,
      method: req.method,
      path: req.url,
      headers: req.headers,
      ca: upstream.ca,
      servername: 'localhost',
    },
    (reply) => {
      res.writeHead(reply.statusCode, reply.headers);
      reply.pipe(res);
    },
  );
  forward.on('error', () => {
    if (!res.headersSent) res.writeHead(502, { 'content-type': 'text/plain' });
    res.end('upstream failed');
  });
  req.pipe(forward);
});

const io = new Server(httpsServer, {
  transports: ['websocket'],
  allowUpgrades: false,
  pingInterval: Number(option('--ping-interval', '25000')),
  pingTimeout: Number(option('--ping-timeout', '20000')),
  serveClient: false,
});

let mode = { mode: 'ack', message: '' };
const workers = io.of('/workers');

io.engine.on('connection', (conn) => {
  conn.on('packet', (packet) => {
    if (packet.type === 'message') report({ type: 'packet', data: String(packet.data) });
    else if (packet.type === 'pong') report({ type: 'pong' });
  });
});

workers.use((socket, next) => {
  if (mode.mode === 'reject') return next(new Error(mode.message || 'rejected'));
  if (mode.mode === 'silent') return; // never answered
  next();
});

workers.on('connection', (socket) => {
  report({ type: 'connection', auth: socket.handshake.auth });
  socket.onAny((name, ...args) => report({ type: 'event', name, args }));
  socket.on('disconnect', (reason) => report({ type: 'disconnect', reason }));
});

function engineSockets() {
  return Array.from(io.engine.clients ? Object.values(io.engine.clients) : []);
}

function run(command) {
  switch (command.cmd) {
    case 'mode':
      mode = { mode: command.mode, message: command.message || '' };
      break;
    case 'emit':
      if (command.payload === undefined) workers.emit(command.event);
      else workers.emit(command.event, command.payload);
      break;
    case 'emit_raw':
      for (const conn of engineSockets()) conn.write(command.text);
      break;
    case 'disconnect_namespace':
      for (const socket of workers.sockets.values()) socket.disconnect(false);
      break;
    case 'close':
      for (const conn of engineSockets()) conn.close();
      break;
    case 'drop':
      for (const conn of engineSockets()) {
        const ws = conn.transport && conn.transport.socket;
        if (ws && typeof ws.terminate === 'function') ws.terminate();
      }
      break;
    case 'silence':
      for (const conn of engineSockets()) {
        conn.schedulePing = () => {};
        conn.resetPingTimeout = () => {};
        clearTimeout(conn.pingIntervalTimer);
        clearTimeout(conn.pingTimeoutTimer);
      }
      break;
    case 'upstream':
      upstream = { port: command.port, ca: command.ca };
      break;
    case 'ws_ping':
      for (const conn of engineSockets()) {
        const ws = conn.transport && conn.transport.socket;
        if (ws && typeof ws.ping === 'function') ws.ping();
      }
      break;
    case 'reset':
      mode = { mode: 'ack', message: '' };
      for (const conn of engineSockets()) conn.close();
      break;
    case 'quit':
      report({ type: 'done', id: command.id });
      process.exit(0);
      break;
    default:
      report({ type: 'error', message: 'unknown command ' + command.cmd });
  }
  report({ type: 'done', id: command.id });
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  try {
    run(JSON.parse(line));
  } catch (e) {
    report({ type: 'error', message: String(e && e.message) });
  }
});
// The test owns the peer: when it goes, so does the peer.
process.stdin.on('end', () => process.exit(0));

httpsServer.listen(Number(option('--port', '0')), '127.0.0.1', () => {
  report({ type: 'listening', port: httpsServer.address().port });
});
