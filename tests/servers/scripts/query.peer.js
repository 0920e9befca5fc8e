'use strict';
// Answers DoGet from the ticket's query text: "fixture:<name>" serves one of the named results.
const grpc = require('@grpc/grpc-js');
const arrow = require('apache-arrow');
const { tableToFlightData, batchesToFlightData, scriptedDoGet } = require('../flight_data.js');

const fixtures = {
  basic: () => ({ messages: tableToFlightData(arrow.tableFromArrays({ b: Int32Array.from([1, 2, 3]), a: ['x', 'y', 'z'] })) }),
};

module.exports = {
  onDoGet: scriptedDoGet((entry) => {
    const ticket = JSON.parse(entry.ticket);
    const m = /^fixture:(\w+)/.exec(ticket.sql_query);
    if (!m || !fixtures[m[1]]) return { trailersOnly: true, error: { code: grpc.status.NOT_FOUND, details: `no fixture for ${ticket.sql_query}` } };
    return fixtures[m[1]](ticket);
  }),
};
