// A js-libp2p peer for the interoperability tests. Run it with
//   node --import ./polyfill.mjs peer.mjs <mode> ...
// Modes:
//   listen [relay | autonat | quic | via <relay> | dcutr <tcp multiaddr> [via <relay> |
//          dial <multiaddr>]]
//                                 listen on loopback; print {"peerId","addrs"}, then one JSON line
//                                 per finished probe stream; exit on stdin EOF or SIGTERM. With
//                                 "relay" it also serves as a circuit relay v2 (limits 2 min and
//                                 16 MiB a circuit), with "autonat" as an AutoNAT v2 server, with
//                                 "quic" it listens on QUIC v1 too; with "via" it listens only
//                                 through the relay (a multiaddr ending in /p2p/<id>), its first
//                                 address the circuit one, and serves echo also on limited
//                                 connections. With "dcutr" it listens on the TCP address instead
//                                 and upgrades relayed connections (DCUtR); there "via" adds the
//                                 relay's circuit address, "dial" dials the multiaddr once it
//                                 listens ({"event":"dialled","ok",...}), and every connection
//                                 that opens or closes is a line {"event":"open"|"close","peerId",
//                                 "remoteAddr","direction","relayed"}
//   reserve <relay multiaddr>     reserve at the relay by listening on its /p2p-circuit address;
//                                 print {"ok","addrs"} with the circuit addresses it got
//   voucher <hex> <relay peer id> open a reservation voucher (a signed envelope); print {"ok",
//                                 "signer","payloadType","payload"}, ok when the relay signed it
//   dial <multiaddr> <test> [..]  dial (also a /p2p-circuit or /quic-v1 address), run one client
//                                 test, print one JSON result line; the exit status is 0 only when
//                                 the test passed. Tests:
//                                   echo [bytes]                 echo and compare (default 1 MiB)
//                                   unknown                      an unknown protocol must fail
//                                   halfclose [bytes]            the probe below, as its dialer
//                                   perf <upload> <download>     one perf stream, timed
//                                   identify                     wait for identify of the remote,
//                                                                then ping it; print both
//                                   rr <count> [bytes]           count echo streams of bytes each,
//                                                                one after another, timed
//   peerid <hex seed>             print the peer id of the Ed25519 key with that 32-byte seed
//   kad                           listen on loopback as a Kademlia DHT server on /norvex/kad/1.0.0;
//                                 print {"peerId","addrs"}, then take one command a line on stdin
//                                 and answer each with one JSON line {"ok", ...} in order; exit on
//                                 stdin EOF or SIGTERM. Commands:
//                                   connect <multiaddr>   dial it
//                                   put <key> <value>     put to the DHT; "accepted" lists the peers
//                                                         that stored it, "errors" the refusals
//                                   get <key>             the best value found, and where from
//                                   local <key>           the value this node holds itself
//                                   table [<peer id>]     routing table size, and whether it holds
//                                                         that peer
//                                   protocols <peer id>   what identify learnt the peer serves
//                                   ping <peer id>        one ping over the open connection
//                                 Keys and values are text. The namespace "norvextest" holds values
//                                 "v:<number>" and prefers the larger number; "norvex" holds
//                                 anything and prefers the first value.
//
// The half-close probe: the listener sends "bye!" and closes its write side at once, then counts
// what arrives until the dialer closes; the dialer reads up to that EOF, then sends its bytes on
// the stream the remote has already half-closed, and closes too.
//
// Every node serves identify, identify push and ping; the listener also prints
// {"event":"identify",...} for every identify and push it takes in.

import { randomBytes } from 'node:crypto'
import { createInterface } from 'node:readline'
import { noise } from '@chainsafe/libp2p-noise'
import { autoNATv2 } from '@libp2p/autonat-v2'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { dcutr } from '@libp2p/dcutr'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPairFromSeed, publicKeyToProtobuf } from '@libp2p/crypto/keys'
import { identify, identifyPush } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { ping } from '@libp2p/ping'
import { peerIdFromPrivateKey, peerIdFromPublicKey, peerIdFromString } from '@libp2p/peer-id'
import { RecordEnvelope } from '@libp2p/peer-record'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

const ECHO = '/norvex/test/echo/1.0.0'
const HALFCLOSE = '/norvex/test/halfclose/1.0.0'
const PERF = '/perf/1.0.0'
const UNKNOWN = '/norvex/test/no-such-protocol/1.0.0'
const GREETING = new TextEncoder().encode('bye!')
const CHUNK = 64 * 1024
const MiB = 1024 * 1024
const KAD = '/norvex/kad/1.0.0'
const KAD_COMMAND_MS = 15000

function print (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

function toHex (bytes) {
  return Buffer.from(bytes).toString('hex')
}

function bytesOf (chunk) {
  // Messages arrive as Uint8Array or Uint8ArrayList.
  return chunk instanceof Uint8Array ? chunk : chunk.subarray()
}

async function send (stream, data) {
  if (!stream.send(data)) {
    await stream.onDrain()
  }
}

async function sendAll (stream, data) {
  for (let off = 0; off < data.length; off += CHUNK) {
    await send(stream, data.subarray(off, off + CHUNK))
  }
}

async function sendZeros (stream, count) {
  const block = new Uint8Array(CHUNK)
  while (count > 0n) {
    const n = count < BigInt(CHUNK) ? Number(count) : CHUNK
    await send(stream, n === CHUNK ? block : block.subarray(0, n))
    count -= BigInt(n)
  }
}

async function readAll (stream) {
  const parts = []
  for await (const chunk of stream) {
    parts.push(Buffer.from(bytesOf(chunk)))
  }
  return Buffer.concat(parts)
}

async function countAll (stream) {
  let n = 0
  for await (const chunk of stream) {
    n += chunk.byteLength
  }
  return n
}

// The QUIC transport loads a native module, so only the nodes that speak QUIC import it.
async function quicTransport () {
  const { quic } = await import('@chainsafe/libp2p-quic')
  return quic()
}

// relay: serve as a circuit relay; autonat: serve AutoNAT v2; quic: speak QUIC v1 (and listen on
// it); via: listen only through this relay; circuits: dial circuit addresses; upgrade: listen on
// this TCP address (and through the relay of via) and run DCUtR.
async function newNode (listen, { relay = false, autonat = false, quic = false, via = undefined, circuits = false, upgrade = undefined } = {}) {
  const services = { identify: identify(), identifyPush: identifyPush(), ping: ping() }
  if (upgrade !== undefined) services.dcutr = dcutr()
  if (relay) {
    services.relay = circuitRelayServer({
      reservations: { defaultDurationLimit: 120000, defaultDataLimit: 16n << 20n }
    })
  }
  // Its own probing of our addresses would only add noise: put off past any test.
  if (autonat) services.autonat = autoNATv2({ startupDelay: 3600000 })
  const circuit = via !== undefined ? [`${via}/p2p-circuit`] : []
  const addrs = upgrade !== undefined ? [upgrade, ...circuit] : via !== undefined ? circuit : ['/ip4/127.0.0.1/tcp/0']
  const transports = [tcp()]
  if (via !== undefined || circuits) transports.push(circuitRelayTransport())
  if (quic) {
    transports.push(await quicTransport())
    if (via === undefined) addrs.push('/ip4/127.0.0.1/udp/0/quic-v1')
  }
  return createLibp2p({
    addresses: { listen: listen ? addrs : [] },
    transports,
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services
  })
}

function identifyEvent (result) {
  return {
    peerId: result.peerId.toString(),
    protocolVersion: result.protocolVersion,
    agentVersion: result.agentVersion,
    protocols: result.protocols,
    listenAddrs: result.listenAddrs.map((a) => a.toString()),
    observedAddr: result.observedAddr?.toString()
  }
}

async function serveEcho (stream) {
  let n = 0
  for await (const chunk of stream) {
    n += chunk.byteLength
    await send(stream, chunk)
  }
  await stream.close()
  print({ event: 'echo', bytes: n })
}

async function serveHalfClose (stream) {
  await send(stream, GREETING)
  await stream.close()
  const n = await countAll(stream)
  print({ event: 'halfclose', received: n })
}

async function servePerf (stream) {
  let header = Buffer.alloc(0)
  let received = 0
  for await (const chunk of stream) {
    if (header.length < 8) {
      header = Buffer.concat([header, Buffer.from(bytesOf(chunk))])
    }
    received += chunk.byteLength
  }
  if (header.length < 8) {
    stream.abort(new Error('perf: stream closed before the 8-byte size'))
    return
  }
  await sendZeros(stream, header.readBigUInt64BE(0))
  await stream.close()
  print({ event: 'perf', received: received - 8 })
}

function handler (serve) {
  return (stream) => {
    serve(stream).catch((err) => {
      process.stderr.write(`peer: ${stream.protocol}: ${err.message}\n`)
      stream.abort(err)
    })
  }
}

function connectionEvent (event) {
  return (evt) => {
    const c = evt.detail
    const remoteAddr = c.remoteAddr.toString()
    print({ event, peerId: c.remotePeer.toString(), remoteAddr, direction: c.direction, relayed: remoteAddr.includes('/p2p-circuit') })
  }
}

async function listen (options) {
  const { via, upgrade, dial } = options
  const node = await newNode(true, { ...options, circuits: dial?.includes('/p2p-circuit') })
  if (upgrade !== undefined) {
    node.addEventListener('connection:open', connectionEvent('open'))
    node.addEventListener('connection:close', connectionEvent('close'))
  }
  await node.handle(ECHO, handler(serveEcho), { runOnLimitedConnection: via !== undefined })
  await node.handle(HALFCLOSE, handler(serveHalfClose))
  await node.handle(PERF, handler(servePerf))
  node.addEventListener('peer:identify', (evt) => {
    print({ event: 'identify', ...identifyEvent(evt.detail) })
  })
  let stopping = false
  const stop = async () => {
    if (stopping) return
    stopping = true
    await node.stop().catch(() => {})
    process.exit(0)
  }
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
  process.stdin.on('end', stop)
  process.stdin.on('error', stop)
  process.stdin.resume()
  let addrs = node.getMultiaddrs().map((a) => a.toString())
  if (options.via !== undefined) {
    // The reservation is made once the node announces its address through the relay.
    const deadline = Date.now() + 15000
    while (!addrs.some((a) => a.includes('/p2p-circuit')) && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 50))
      addrs = node.getMultiaddrs().map((a) => a.toString())
    }
    if (upgrade === undefined) addrs = addrs.filter((a) => a.includes('/p2p-circuit'))
  }
  print({ peerId: node.peerId.toString(), addrs })
  if (dial !== undefined) {
    node.dial(multiaddr(dial)).then(
      (c) => print({ event: 'dialled', ok: true, remoteAddr: c.remoteAddr.toString() }),
      (err) => print({ event: 'dialled', ok: false, error: err.message }))
  }
}

const clientTests = {
  async echo (node, ma, args) {
    const size = args[0] !== undefined ? Number(args[0]) : MiB
    const data = randomBytes(size)
    const stream = await node.dialProtocol(ma, ECHO, { runOnLimitedConnection: true })
    const start = performance.now()
    const [, back] = await Promise.all([
      sendAll(stream, data).then(() => stream.close()),
      readAll(stream)
    ])
    const ms = performance.now() - start
    const ok = back.equals(data)
    return { ok, bytes: size, received: back.length, ms, ...(ok ? {} : { error: 'echo differs' }) }
  },

  async identify (node, ma) {
    const identified = new Promise((resolve) => {
      node.addEventListener('peer:identify', (evt) => resolve(evt.detail))
    })
    const conn = await node.dial(ma)
    const result = await Promise.race([
      identified,
      new Promise((resolve, reject) => setTimeout(() => reject(new Error('no identify in 10 s')), 10000))
    ])
    const rtt = await node.services.ping.ping(ma)
    return {
      ok: result.peerId.equals(conn.remotePeer),
      self: node.peerId.toString(),
      localAddr: conn.remoteAddr.toString(),
      rtt,
      ...identifyEvent(result)
    }
  },

  async rr (node, ma, args) {
    const count = Number(args[0] ?? 1000)
    const size = Number(args[1] ?? 32)
    const data = randomBytes(size)
    await node.dial(ma)
    const start = performance.now()
    for (let i = 0; i < count; i++) {
      const stream = await node.dialProtocol(ma, ECHO)
      const [, back] = await Promise.all([
        send(stream, data).then(() => stream.close()),
        readAll(stream)
      ])
      if (!back.equals(data)) {
        return { ok: false, error: `echo ${i} differs` }
      }
    }
    const seconds = (performance.now() - start) / 1000
    return { ok: true, count, seconds, perSecond: count / seconds }
  },

  async unknown (node, ma) {
    try {
      const stream = await node.dialProtocol(ma, UNKNOWN)
      stream.abort(new Error('unexpected'))
      return { ok: false, error: 'the unknown protocol was accepted' }
    } catch (err) {
      return { ok: err.name === 'UnsupportedProtocolError', errorName: err.name, error: err.message }
    }
  },

  async halfclose (node, ma, args) {
    const size = args[0] !== undefined ? Number(args[0]) : CHUNK
    const stream = await node.dialProtocol(ma, HALFCLOSE)
    const greeting = await readAll(stream)
    if (!greeting.equals(Buffer.from(GREETING))) {
      stream.abort(new Error('bad greeting'))
      return { ok: false, error: `greeting ${JSON.stringify(greeting.toString())}` }
    }
    await sendAll(stream, randomBytes(size))
    await stream.close()
    return { ok: true, sent: size }
  },

  async perf (node, ma, args) {
    const upload = BigInt(args[0] ?? 0)
    const download = BigInt(args[1] ?? 0)
    const stream = await node.dialProtocol(ma, PERF)
    const start = performance.now()
    const header = Buffer.alloc(8)
    header.writeBigUInt64BE(download)
    const [, received] = await Promise.all([
      (async () => {
        await send(stream, header)
        await sendZeros(stream, upload)
        await stream.close()
      })(),
      countAll(stream)
    ])
    const seconds = (performance.now() - start) / 1000
    const bytes = Number(upload) + received
    const ok = BigInt(received) === download
    return {
      ok,
      upload: Number(upload),
      download: received,
      seconds,
      mibPerSecond: bytes / MiB / seconds,
      ...(ok ? {} : { error: `received ${received} of ${download}` })
    }
  }
}

async function dial (addr, test, args) {
  const run = clientTests[test]
  if (run === undefined) {
    throw new Error(`unknown test ${test}`)
  }
  const node = await newNode(false, {
    circuits: addr.includes('/p2p-circuit'),
    quic: addr.includes('/quic-v1')
  })
  let result
  try {
    result = await run(node, multiaddr(addr), args)
  } catch (err) {
    result = { ok: false, error: err.message, errorName: err.name }
  }
  print({ test, ...result })
  await node.stop().catch(() => {})
  process.exit(result.ok ? 0 : 1)
}

async function peerid (hex) {
  if (!/^[0-9a-fA-F]{64}$/.test(hex ?? '')) {
    throw new Error('the seed must be 64 hex digits')
  }
  const key = await generateKeyPairFromSeed('Ed25519', Buffer.from(hex, 'hex'))
  const id = peerIdFromPrivateKey(key)
  print({
    peerId: id.toString(),
    publicKey: toHex(publicKeyToProtobuf(key.publicKey)),
    multihash: toHex(id.toMultihash().bytes)
  })
}

// The test namespace of the kad mode. A value is "v:" and a decimal number; the larger number is
// the newer value. Fifteen digits at most keep the number exact as a double.
const TEST_VALUE = /^v:[0-9]{1,15}$/
const utf8 = new TextDecoder('utf-8', { fatal: true })

function testValueNumber (value) {
  let text
  try {
    text = utf8.decode(value)
  } catch {
    throw new Error('test value is not UTF-8')
  }
  if (!TEST_VALUE.test(text)) {
    throw new Error(`invalid test value ${JSON.stringify(text)}`)
  }
  return Number(text.slice(2))
}

function validateTestValue (key, value) {
  testValueNumber(value)
}

function selectTestValue (key, values) {
  let best = 0
  for (let i = 1; i < values.length; i++) {
    if (testValueNumber(values[i]) > testValueNumber(values[best])) {
      best = i
    }
  }
  return best
}

async function newKadNode () {
  return createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: {
      identify: identify(),
      identifyPush: identifyPush(),
      // The routing table's own liveness pings share the service with the test's ping command;
      // with the default of one outbound stream a command that meets such a check is refused.
      ping: ping({ maxOutboundStreams: 4 }),
      dht: kadDHT({
        protocol: KAD,
        clientMode: false,
        // Every peer of the tests is on loopback, which the default mapper strips.
        peerInfoMapper: passthroughMapper,
        // The namespace of our signed advertisements is taken as it comes, whatever the value,
        // so that only our side's checks keep forged and stale copies out of its answers.
        validators: { norvextest: validateTestValue, norvex: async () => {} },
        selectors: { norvextest: selectTestValue, norvex: () => 0 }
      })
    }
  })
}

const textOf = (bytes) => Buffer.from(bytes).toString('utf8')
const bytesOfText = (text) => new TextEncoder().encode(text)

function queryError (ev) {
  return { from: ev.from?.toString(), error: ev.error?.message ?? String(ev.error) }
}

// Each command: [least, most] arguments and what it does with them.
const kadCommands = {
  connect: [1, 1, async (node, [addr], signal) => {
    const conn = await node.dial(multiaddr(addr), { signal })
    return { peerId: conn.remotePeer.toString() }
  }],

  put: [2, 2, async (node, [key, value], signal) => {
    const accepted = []
    const errors = []
    for await (const ev of node.services.dht.put(bytesOfText(key), bytesOfText(value), { signal })) {
      if (ev.name === 'PEER_RESPONSE' && ev.messageName === 'PUT_VALUE' &&
          ev.record != null && textOf(ev.record.value) === value) {
        accepted.push(ev.from.toString())
      } else if (ev.name === 'QUERY_ERROR') {
        errors.push(queryError(ev))
      }
    }
    return { accepted, errors }
  }],

  get: [1, 1, async (node, [key], signal) => {
    let best
    const errors = []
    for await (const ev of node.services.dht.get(bytesOfText(key), { signal })) {
      if (ev.name === 'VALUE') {
        best = { value: textOf(ev.value), from: ev.from.toString() }
      } else if (ev.name === 'QUERY_ERROR') {
        errors.push(queryError(ev))
      }
    }
    return { found: best !== undefined, ...best, errors }
  }],

  local: [1, 1, async (node, [key], signal) => {
    try {
      const record = await node.services.dht.contentFetching.getLocal(bytesOfText(key), { signal })
      return { found: true, value: textOf(record.value) }
    } catch (err) {
      if (err.name === 'NotFoundError') {
        return { found: false }
      }
      throw err
    }
  }],

  table: [0, 1, async (node, [peer]) => {
    const table = node.services.dht.routingTable
    if (peer === undefined) {
      return { size: table.size }
    }
    return { size: table.size, has: (await table.find(peerIdFromString(peer))) !== undefined }
  }],

  protocols: [1, 1, async (node, [peer], signal) => {
    const info = await node.peerStore.get(peerIdFromString(peer), { signal })
    return { protocols: info.protocols }
  }],

  ping: [1, 1, async (node, [peer], signal) => {
    return { rtt: await node.services.ping.ping(peerIdFromString(peer), { signal }) }
  }]
}

async function runKadCommand (node, line) {
  const [name, ...args] = line.trim().split(/\s+/)
  const command = kadCommands[name]
  if (command === undefined) {
    print({ ok: false, error: `unknown command ${JSON.stringify(name)}` })
    return
  }
  const [least, most, run] = command
  if (args.length < least || args.length > most) {
    print({ ok: false, error: `${name} takes ${least === most ? least : `${least} to ${most}`} arguments, not ${args.length}` })
    return
  }
  try {
    print({ ok: true, ...(await run(node, args, AbortSignal.timeout(KAD_COMMAND_MS))) })
  } catch (err) {
    print({ ok: false, error: err.message ?? String(err), errorName: err.name })
  }
}

async function kad () {
  const node = await newKadNode()
  let stopping = false
  const stop = async () => {
    if (stopping) return
    stopping = true
    await node.stop().catch(() => {})
    process.exit(0)
  }
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
  print({
    peerId: node.peerId.toString(),
    addrs: node.getMultiaddrs().map((a) => a.toString())
  })
  // One command at a time, so the answers come in the order of the commands.
  let queue = Promise.resolve()
  const lines = createInterface({ input: process.stdin })
  lines.on('line', (line) => {
    if (line.trim() !== '') {
      queue = queue.then(() => runKadCommand(node, line))
    }
  })
  lines.on('close', () => {
    queue.then(stop)
  })
}

// Reserving is listening on the relay's circuit address; the reservation is made once the
// node announces an address through the relay.
async function reserve (relayAddr) {
  const node = await createLibp2p({
    addresses: { listen: [`${relayAddr}/p2p-circuit`] },
    transports: [tcp(), circuitRelayTransport()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), ping: ping() }
  })
  const circuits = () => node.getMultiaddrs().map((a) => a.toString()).filter((a) => a.includes('/p2p-circuit'))
  const deadline = Date.now() + 15000
  while (circuits().length === 0 && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
  const addrs = circuits()
  print({ ok: addrs.length > 0, addrs })
  await node.stop().catch(() => {})
  process.exit(addrs.length > 0 ? 0 : 1)
}

async function voucher (hex, relayId) {
  try {
    const env = await RecordEnvelope.openAndCertify(Buffer.from(hex, 'hex'), 'libp2p-relay-rsvp')
    const signer = peerIdFromPublicKey(env.publicKey).toString()
    const ok = signer === relayId
    print({ ok, signer, payloadType: toHex(env.payloadType), payload: toHex(env.payload) })
    process.exit(ok ? 0 : 1)
  } catch (err) {
    print({ ok: false, error: String(err) })
    process.exit(1)
  }
}

const [mode, ...rest] = process.argv.slice(2)
const modes = {
  listen: () => listen({
    relay: rest[0] === 'relay',
    autonat: rest[0] === 'autonat',
    quic: rest[0] === 'quic',
    via: rest[0] === 'via' ? rest[1] : rest[0] === 'dcutr' && rest[2] === 'via' ? rest[3] : undefined,
    upgrade: rest[0] === 'dcutr' ? rest[1] : undefined,
    dial: rest[0] === 'dcutr' && rest[2] === 'dial' ? rest[3] : undefined
  }),
  reserve: () => reserve(rest[0]),
  voucher: () => voucher(rest[0], rest[1]),
  dial: () => dial(rest[0], rest[1], rest.slice(2)),
  peerid: () => peerid(rest[0]),
  kad: () => kad()
}

if (modes[mode] === undefined) {
  process.stderr.write('usage: peer.mjs listen [relay | autonat | quic | via <multiaddr> | dcutr <multiaddr> [via | dial <multiaddr>]] | reserve <multiaddr> | voucher <hex> <peer id> | dial <multiaddr> <test> [args] | peerid <hex seed> | kad\n')
  process.exit(2)
}
modes[mode]().catch((err) => {
  process.stderr.write(`peer: ${err.stack ?? err}\n`)
  process.exit(2)
})
