'use strict'
// An aedes MQTT broker for the interoperation tests, on 127.0.0.1 only, with
// aedes' in-memory persistence (retained messages, wills and the sessions of
// clients that ask to keep theirs).
//
//   node aedes_broker.js <port>
//
// Prints "aedes: listening on 127.0.0.1:<port>" on stdout once it accepts
// connections; client events and errors go to stderr. Signals:
//   SIGTERM  close every connection and exit 0
//   SIGUSR1  an outage: stop listening and drop every connection, keeping
//            the broker and its in-memory state (what a restart of a broker
//            with a durable store looks like to its clients)
//   SIGUSR2  listen again on the same port; prints the listening line again
// It exits by itself once the process that started it is gone, so a test
// that dies leaves no broker behind.
const net = require('net')
const aedes = require('aedes')

const port = Number(process.argv[2])
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  console.error('usage: node aedes_broker.js <port>')
  process.exit(2)
}
const host = '127.0.0.1'

const broker = aedes()
const sockets = new Set()
const server = net.createServer((socket) => {
  sockets.add(socket)
  socket.on('close', () => sockets.delete(socket))
  broker.handle(socket)
})

function log (line) {
  process.stderr.write(new Date().toISOString() + ' ' + line + '\n')
}

broker.on('client', (c) => log('client connected: ' + c.id))
broker.on('clientDisconnect', (c) => log('client disconnected: ' + c.id))
broker.on('clientError', (c, err) => log('client error: ' + (c ? c.id : '?') + ': ' + err.message))
broker.on('connectionError', (c, err) => log('connection error: ' + err.message))
server.on('error', (err) => {
  log('server error: ' + err.message)
  process.exit(1)
})

function listen () {
  server.listen(port, host, () => {
    process.stdout.write('aedes: listening on ' + host + ':' + port + '\n')
  })
}

process.on('SIGTERM', () => {
  log('stopping')
  server.close()
  for (const s of sockets) s.destroy()
  broker.close(() => process.exit(0))
  // Bounded: whatever is left goes with the process.
  setTimeout(() => process.exit(0), 2000).unref()
})
process.on('SIGUSR1', () => {
  log('outage: listener closed, connections dropped')
  server.close()
  for (const s of sockets) s.destroy()
})
process.on('SIGUSR2', () => {
  log('outage over')
  const parent = process.ppid
setInterval(() => {
  if (process.ppid !== parent) process.exit(0)
}, 1000).unref()

listen()
})

const parent = process.ppid
setInterval(() => {
  if (process.ppid !== parent) process.exit(0)
}, 1000).unref()

listen()
