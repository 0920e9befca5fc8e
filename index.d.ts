/**
 * Declarations of the native module's exports.
 *
 * Errors: every failure the module reports is a plain `Error` whose `message` is the reason and
 * whose `code` is a string naming the status: "InvalidArg", "ObjectExpected", "StringExpected",
 * "NameExpected", "FunctionExpected", "NumberExpected", "BooleanExpected", "ArrayExpected",
 * "GenericFailure", "PendingException", "Cancelled", "EscapeCalledTwice", "HandleScopeMismatch",
 * "CallbackScopeMismatch", "QueueFull", "Closing", "BigintExpected", "DateExpected",
 * "ArrayBufferExpected", "DetachableArraybufferExpected", "WouldDeadlock",
 * "NoExternalBuffersAllowed" or "Unknown". Synchronous members throw it; `write` rejects with it.
 * An exception thrown by script code the module calls (a getter on an argument) passes unchanged.
 *
 * @packageDocumentation
 */

/// <reference types="node" />

/** Query languages: the `type` of a `QueryPayload`. */
export declare const QueryType: {
  readonly Sql: 'sql';
  readonly KorvelQl: 'korvelql';
  readonly FlightSql: 'flight_sql';
};
export type QueryType = (typeof QueryType)[keyof typeof QueryType];

/** Time units of a V2 write precision and of `Point.toLineProtocol`. */
export declare const TimeUnitV2: {
  readonly Second: 's';
  readonly Millisecond: 'ms';
  readonly Microsecond: 'us';
  readonly Nanosecond: 'ns';
};
export type TimeUnitV2 = (typeof TimeUnitV2)[keyof typeof TimeUnitV2];

/** Time units of a V3 write precision. */
export declare const TimeUnitV3: {
  readonly Second: 'second';
  readonly Millisecond: 'millisecond';
  readonly Microsecond: 'microsecond';
  readonly Nanosecond: 'nanosecond';
};
export type TimeUnitV3 = (typeof TimeUnitV3)[keyof typeof TimeUnitV3];

/** Result formats of a client's queries. */
export declare const Serializer: {
  readonly Unsafe: 'unsafe';
  readonly Library: 'library';
  readonly Raw: 'raw';
};
export type Serializer = (typeof Serializer)[keyof typeof Serializer];

/** Kinds of a point's field values. */
export declare const PointFieldType: {
  readonly Float: 'float';
  readonly Integer: 'integer';
  readonly UInteger: 'uinteger';
  readonly String: 'string';
  readonly Boolean: 'boolean';
};
export type PointFieldType = (typeof PointFieldType)[keyof typeof PointFieldType];

/** An object whose property values are strings; properties holding `undefined` are skipped. */
export interface StringMap {
  readonly [name: string]: string | undefined;
}

/** Keep-alive of the query connection, whole seconds (unsigned 32-bit). */
export interface FlightOptions {
  /** Interval of the keep-alive pings; 5 when the whole object is left out. */
  keepAliveInterval?: number;
  /** Time to wait for a ping's acknowledgement; 20 when the whole object is left out. */
  keepAliveTimeout?: number;
}

/** The argument of `KorvelDbClient.query`. `null` is refused for every property. */
export interface QueryPayload {
  database: string;
  query: string;
  /** "sql" when left out. */
  type?: QueryType;
  params?: StringMap;
}

/** The precision of a write: a V2 or a V3 time unit. */
export type Precision = { type: 'V2'; field0: TimeUnitV2 } | { type: 'V3'; field0: TimeUnitV3 };

/** The options of `KorvelDbClient.write`. `null` is refused for every property. */
export interface WriteOptions {
  /** The "precision" of the request; "nanosecond" when left out. */
  precision?: Precision;
  /** Extra request headers; one of the same name replaces the client's default. */
  headers?: StringMap;
  /** Required whenever options are given. The body is sent uncompressed either way. */
  gzip: boolean;
  /** true: "/api/v3/write_lp" with "db"; false or left out: "/api/v2/write" with "bucket". */
  noSync?: boolean;
  /** Checked as a string map, then not used. */
  defaultTags?: StringMap;
}

/**
 * One item of a query's stream: a plain object per row for "unsafe" and "library" (values are
 * null, booleans, numbers, bigints, strings, arrays and objects), a Buffer holding one complete
 * Arrow IPC stream per record batch for "raw".
 */
export type QueryRow<S extends Serializer = Serializer> = S extends 'raw' ? Buffer : Record<string, unknown>;

/** A client of one server: HTTP line-protocol writes, Arrow Flight queries over gRPC. */
export declare class KorvelDbClient<S extends Serializer = 'unsafe'> {
  /**
   * Connects to the server's gRPC endpoint before it returns, blocking the JavaScript thread
   * until then. `token` goes as "Bearer <token>" on queries and "Token <token>" on writes; the
   * empty string counts as a token. `serializer` defaults to "unsafe".
   */
  constructor(address: string, token?: string | null, serializer?: S | null, options?: FlightOptions | null);

  /**
   * Sends the query and blocks until the server has opened its response, then returns the stream
   * of results, which reads ahead at most 100 items.
   */
  query(payload: QueryPayload): ReadableStream<QueryRow<S>>;

  /**
   * Posts the lines, joined by "\n", in one request. Resolves on status 200 or 204; rejects with
   * "Unauthorized" on 401, "Unknown" on any other status, and code "Cancelled" with an empty
   * message when no response came.
   */
  write(lines: readonly string[], database: string, options?: WriteOptions | null, org?: string | null): Promise<void>;
}

/** A field value: a boolean, a number (stored as a float) or a string. */
export type FieldValue = boolean | number | string;

/** An object of field values; properties holding `undefined` are skipped. */
export interface FieldValues {
  readonly [name: string]: FieldValue | undefined;
}

/**
 * Members shared by `Point` and `PointValues`. Names compare byte by byte; name lists come in
 * ascending byte order. A typed getter gives `null` for a missing field and throws for a field of
 * another kind.
 */
export interface PointMembers {
  getTag(name: string): string | null;
  setTag(name: string, value: string): void;
  removeTag(name: string): void;
  readonly tagNames: string[];

  getFloatField(name: string): number | null;
  setFloatField(name: string, value: number): void;
  /** A 64-bit integer as a number: magnitudes above 2^53 lose precision. */
  getIntField(name: string): number | null;
  /** The number is truncated to a 64-bit integer. */
  setIntField(name: string, value: number): void;
  getUintegerField(name: string): number | null;
  /** The number is taken modulo 2^32. */
  setUintegerField(name: string, value: number): void;
  getStringField(name: string): string | null;
  setStringField(name: string, value: string): void;
  getBooleanField(name: string): boolean | null;
  setBooleanField(name: string, value: boolean): void;
  getFieldType(name: string): PointFieldType | null;
  /** Stores every property, numbers as floats, or nothing when any value is not a field value. */
  setFields(values: FieldValues): void;
  /** Throws "Field '<name>' not found" when there is no such field. */
  removeField(name: string): void;
  getFieldNames(): string[];
  hasFields(): boolean;
}

/** One data point, rendered as one line of line protocol. */
export declare class Point {
  constructor(measurement: string);
  static fromMeasurement(measurement: string): Point;

  /** Setting the empty string changes nothing. */
  get measurement(): string;
  set measurement(value: string);
  /** An unsigned 32-bit count written as it is; `null` until set, and it cannot be cleared. */
  get timestamp(): number | null;
  set timestamp(value: number);

  /** The line, or `null` when the point has no fields. */
  toLineProtocol(precision?: TimeUnitV2 | null, defaultTags?: StringMap | null): string | null;
}
export interface Point extends PointMembers {}

/** One data point with untyped field access. */
export declare class PointValues {
  constructor(measurement: string);
  static fromMeasurement(measurement: string): PointValues;

  readonly measurement: string;
  /** An unsigned 32-bit count; `null` until set. */
  readonly timestamp: number | null;
  /** The number is taken modulo 2^32. */
  setTimestamp(value: number): void;

  /** The field's value whatever its kind; `type` is checked as a `PointFieldType` and not used. */
  getField(name: string, type?: PointFieldType | null): FieldValue | null;
  /** Throws when `type` is given and is not the kind of `value` (every number is a float). */
  setField(name: string, value: FieldValue, type?: PointFieldType | null): void;
}
export interface PointValues extends PointMembers {}

/** Registered with no constructor and no members; row values are never instances of it. */
export declare class Value {
  private constructor();
}
