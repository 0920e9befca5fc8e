// Each line marked "refused" must fail to compile; nothing else in this file may.
import { KorvelDbClient, Point, PointValues } from 'korveldb-client';

export function mistakes(address: string): void {
  new KorvelDbClient(address, null, 'arrow'); // refused: no such serializer
  const client = new KorvelDbClient(address);
  client.query({ database: 'db', query: 'q', type: 'SQL' }); // refused: enum strings are lower case
  client.write(['m f=1'], 'db', { gzip: true, precision: { type: 'V2', field0: 'second' } }); // refused: a V3 unit
  client.write(['m f=1'], 'db', { noSync: true }); // refused: gzip is required
  new Point('m').toLineProtocol('nanosecond'); // refused: a TimeUnitV2 is "ns"
  new PointValues('m').setField('x', 1, 'Float'); // refused: PointFieldType strings are lower case
  client.query({ database: 'db', query: 'q' }).getReader().read().then((r) => {
    const bytes: Buffer | undefined = r.value; // refused: rows of an "unsafe" client are objects
    return bytes;
  });
}
