// A script as a TypeScript user writes it: it must compile against the package's declarations.
import {
  KorvelDbClient, Point, PointFieldType, PointValues, QueryType, Serializer, TimeUnitV2, TimeUnitV3, Value,
} from 'korveldb-client';
import type { FieldValue, FlightOptions, Precision, QueryPayload, QueryRow, WriteOptions } from 'korveldb-client';

export async function usage(address: string): Promise<number> {
  const options: FlightOptions = { keepAliveInterval: 5, keepAliveTimeout: 20 };
  const rows = new KorvelDbClient(address);
  const raw = new KorvelDbClient(address, 'token', Serializer.Raw, options);
  const library = new KorvelDbClient(address, null, 'library', null);
  const chosen: Serializer = Math.random() < 0.5 ? 'raw' : 'unsafe';
  const either = new KorvelDbClient(address, '', chosen);

  const payload: QueryPayload = { database: 'db', query: 'SELECT 1', type: QueryType.KorvelQl, params: { host: 'a' } };
  let count = 0;
  for await (const row of rows.query(payload)) {
    const value: unknown = row.temperature;
    if (typeof value === 'bigint' || value === null) count++;
  }
  for await (const chunk of raw.query({ database: 'db', query: 'q', type: 'flight_sql' })) {
    const bytes: Buffer = chunk;
    count += bytes.byteLength;
  }
  const reader = library.query({ database: 'db', query: 'q' }).getReader();
  const first = await reader.read();
  if (!first.done) count += Object.keys(first.value).length;
  const item: QueryRow = await either.query({ database: 'db', query: 'q' }).getReader().read().then((r) => r.value!);
  if (Buffer.isBuffer(item)) count += item.length;

  const point = new Point('weather');
  point.setTag('city', 'Lyon');
  point.setFloatField('temperature', 21.5);
  point.setIntField('n', 3);
  point.setUintegerField('u', 4);
  point.setStringField('sky', 'clear');
  point.setBooleanField('dry', true);
  point.setFields({ a: 1, b: true, c: 'x', d: undefined });
  point.measurement = 'weather2';
  point.timestamp = 1700000000;
  const stamp: number | null = point.timestamp;
  const kind: PointFieldType | null = point.getFieldType('temperature');
  const line: string | null = point.toLineProtocol(TimeUnitV2.Second, { region: 'eu' });
  const names: string[] = [...point.tagNames, ...point.getFieldNames()];
  const viaFactory: Point = Point.fromMeasurement('m');
  viaFactory.removeTag('x');

  const values = PointValues.fromMeasurement('m');
  values.setField('x', 5, PointFieldType.Float);
  values.setField('y', 'text');
  values.setTimestamp(42);
  const field: FieldValue | null = values.getField('x', 'float');
  const measurement: string = values.measurement;
  if (values.hasFields()) values.removeField('x');

  const precision: Precision = { type: 'V2', field0: 'ms' };
  const writeOptions: WriteOptions = { gzip: false, noSync: true, precision, headers: { 'x-trace': '1' }, defaultTags: {} };
  const lines = [line ?? '', 'm f=1i'];
  await rows.write(lines, 'db', writeOptions, 'org');
  await rows.write(lines, 'db', { gzip: true, precision: { type: 'V3', field0: TimeUnitV3.Nanosecond } });
  const done: void = await rows.write([], 'db', null, null);
  try {
    await rows.write(lines, 'status-500');
  } catch (e) {
    if (e instanceof Error && 'code' in e && typeof e.code === 'string') count += e.code.length;
  }
  const isValue = (x: unknown): boolean => x instanceof Value;

  return count + names.length + (stamp ?? 0) + (kind ? 1 : 0) + String(field).length + measurement.length +
    (done === undefined ? 0 : 1) + (isValue(item) ? 1 : 0);
}
