// Reads Parquet files with hyparquet (an independent reader) and prints, per
// file, its schema, row count and rows as JSON; 64-bit integers as strings.
import { readFileSync } from 'node:fs';
import { parquetMetadata, parquetSchema, parquetReadObjects } from 'hyparquet';
import { compressors } from 'hyparquet-compressors';

const out = {};
for (const path of process.argv.slice(2)) {
  const bytes = readFileSync(path);
  const file = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  const metadata = parquetMetadata(file);
  const columns = parquetSchema(metadata).children.map((c) => ({
    name: c.element.name,
    type: c.element.type,
    repetition: c.element.repetition_type,
    logical: c.element.logical_type ? c.element.logical_type.type : null,
  }));
  const codecs = metadata.row_groups.flatMap((g) => g.columns.map((c) => c.meta_data.codec));
  const rows = await parquetReadObjects({ file, compressors });
  out[path.split('/').pop()] = { columns, num_rows: String(metadata.num_rows), codecs, rows };
}
process.stdout.write(JSON.stringify(out, (k, v) => (typeof v === 'bigint' ? v.toString() : v)));
