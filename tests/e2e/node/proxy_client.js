// One scenario of the official ClickHouse Node.js client against quillet-server's proxy, configured
// as the README shows: the service's origin as `url`, the destination's path as `pathname`, and
// the key as an extra header. Prints what it saw as one JSON object; errors are part of the output.
//
//   QUILLET_NODE_DIR=<install> QUILLET_PROXY_ORIGIN=http://127.0.0.1:PORT \
//   QUILLET_PROXY_PATH=/v1/proxy/clickhouse/ID/ QUILLET_API_KEY=... node proxy_client.js SCENARIO

'use strict'

const { createRequire } = require('node:module')
const path = require('node:path')

const requireInstalled = createRequire(path.join(process.env.QUILLET_NODE_DIR, 'package.json'))
const { createClient } = requireInstalled('@clickhouse/client')

function client(extra = {}) {
  return createClient({
    url: process.env.QUILLET_PROXY_ORIGIN,
    pathname: process.env.QUILLET_PROXY_PATH,
    http_headers: { 'X-API-Key': process.env.QUILLET_API_KEY },
    ...extra,
  })
}

function ids(count) {
  return Array.from({ length: count }, (_, i) => i * 5).join(', ')
}

const scenarios = {
  async ping(ch) {
    return { ping: (await ch.ping()).success }
  },

  async select(ch) {
    const rows = await (await ch.query({ query: 'SELECT 1 AS x, version() AS v', format: 'JSONEachRow' })).json()
    return { rows }
  },

  // A list far past ClickHouse's max_query_size, which the proxy moves into external data.
  async long_list(ch) {
    const result = await ch.query({
      query: `SELECT count() AS n FROM orders WHERE customer_id IN (${ids(100000)})`,
      format: 'JSONEachRow',
    })
    return { rows: await result.json(), rewrites: result.response_headers['x-quillet-rewrites'] ?? null }
  },

  // The same list in a gzip-compressed request body. This client compresses the bodies of exec()
  // and insert(), not of query(), so the query goes through exec().
  async compressed_long_list() {
    const ch = client({ compression: { request: true } })
    try {
      const result = await ch.exec({
        query: `SELECT count() AS n FROM orders WHERE customer_id IN (${ids(100000)}) FORMAT JSONEachRow`,
      })
      let text = ''
      for await (const chunk of result.stream) text += chunk
      return { rows: text.trim().split('\n').map((line) => JSON.parse(line)),
               rewrites: result.response_headers['x-quillet-rewrites'] ?? null }
    } finally {
      await ch.close()
    }
  },

  // A syntax error after a list, once rewritten (5,000 ids) and once as written (50 ids, under the
  // destination's minimum): the positions must differ by the lists' difference in length alone.
  async error_after_list(ch) {
    const errors = {}
    for (const count of [5000, 50]) {
      try {
        await ch.query({ query: `SELECT count() FROM orders WHERE customer_id IN (${ids(count)}) ORDER BY`, format: 'JSONEachRow' })
        errors[count] = null
      } catch (error) {
        errors[count] = String(error.message ?? error).slice(0, 300)
      }
    }
    return { rewritten: errors[5000], as_written: errors[50], longer_by: ids(5000).length - ids(50).length }
  },

  async insert(ch) {
    const values = Array.from({ length: 100000 }, (_, i) => ({ id: i, name: `row ${i}` }))
    await ch.insert({ table: 'inserted', values, format: 'JSONEachRow' })
    const rows = await (await ch.query({ query: 'SELECT count() AS n, sum(id) AS s FROM inserted', format: 'JSONEachRow' })).json()
    return { rows }
  },

  // Rows read as they arrive, never the whole answer at once.
  async stream(ch) {
    const result = await ch.query({ query: 'SELECT number FROM system.numbers LIMIT 2000000', format: 'JSONEachRow' })
    let count = 0
    let sum = 0n
    for await (const batch of result.stream()) {
      for (const row of batch) {
        count += 1
        sum += BigInt(row.json().number)
      }
    }
    return { count, sum: sum.toString() }
  },

  // The client gives up on a long query; the proxy must stop it upstream (the query id is printed
  // first so that the test can look for it in system.processes).
  async abort(ch) {
    const controller = new AbortController()
    const query_id = `node-abort-${process.pid}`
    const pending = ch.query({
      query: 'SELECT count() FROM system.numbers WHERE NOT ignore(sipHash64(number))',
      format: 'JSONEachRow',
      query_id,
      abort_signal: controller.signal,
    })
    setTimeout(() => controller.abort(), 500)
    try {
      await pending
      return { query_id, aborted: false }
    } catch (error) {
      return { query_id, aborted: true, error: String(error.message ?? error).slice(0, 200) }
    }
  },
}

async function main() {
  const name = process.argv[2]
  const scenario = scenarios[name]
  if (!scenario) {
    console.error(`unknown scenario ${name}; one of: ${Object.keys(scenarios).join(', ')}`)
    process.exit(2)
  }
  const ch = client()
  let output
  try {
    output = await scenario(ch)
  } catch (error) {
    output = { error: String(error.message ?? error).slice(0, 500) }
  } finally {
    await ch.close()
  }
  process.stdout.write(JSON.stringify(output) + '\n')
}

main()
