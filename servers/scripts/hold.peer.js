'use strict';
// DoGet: a query "hold" gets one batch and then a stream held open; any other an empty result.
const arrow = require('apache-arrow');
const { tableToFlightData } = require('../flight_data.js');

module.exports = {
  onDoGet(call) {
    const ticket = JSON.parse(Buffer.from(call.request.ticket || []).toString('utf8'));
    if (ticket.sql_query !== 'hold') return call.end();
    for (const m of tableToFlightData(arrow.tableFromArrays({ n: Int32Array.from([1]) }))) call.write(m);
    return undefined;
  },
};
