/**
 * The error values that `getFolderSize` throws or rejects with.
 *
 * - `"StringExpected"`: thrown synchronously, before any promise exists, when
 *   the argument is missing or is not a string. The message quotes a description
 *   of the value that was given.
 * - `"GenericFailure"`: the promise rejects with it when the walk cannot be done;
 *   the message starts with one of
 *   - `"Path does not exist: "` followed by the path exactly as given,
 *   - `"Path is not a directory: "` followed by the path exactly as given,
 *   - `"Failed to traverse directory: "` followed by what went wrong, for example
 *     `"IO error for operation on /x/locked: Permission denied (os error 13)"`.
 *     In this case the addon also writes one line `"error: <same text>\n"` to the
 *     process's standard error.
 */
export interface FolderSizeError extends Error {
  code: 'StringExpected' | 'GenericFailure';
}

/**
 * Computes, off the JavaScript thread, the total size in bytes of the directory
 * tree at `path`.
 *
 * What is counted: the apparent size (`st_size`) of every regular file below
 * `path`, as a BigInt. A file with several hard links is counted once for each of
 * its names found below `path`. Symbolic links below `path` are neither followed
 * nor counted; `path` itself may be a symbolic link to a directory, which is
 * followed. Directories and other special files add nothing.
 *
 * Errors (see {@link FolderSizeError}):
 * - a missing or non-string argument throws synchronously an `Error` whose `code`
 *   is `"StringExpected"`;
 * - otherwise every failure rejects the promise with an `Error` whose `code` is
 *   `"GenericFailure"` and whose message starts with `"Path does not exist: "`,
 *   `"Path is not a directory: "` or `"Failed to traverse directory: "`.
 *
 * @param path the directory to measure, absolute or relative to the current
 *   working directory.
 * @returns a promise of the total number of bytes.
 * @throws {FolderSizeError} with code `"StringExpected"` when `path` is not a string.
 *
 * @example
 * const bytes = await getFolderSize('/var/log'); // 123456789n
 */
export declare function getFolderSize(path: string): Promise<bigint>;

declare global {
  // AbortSignal by the little of its shape that is needed here, so that these
  // declarations compile without the DOM or Node.js typings; with either in the
  // program, this merges into the full declaration.
  interface AbortSignal {
    readonly aborted: boolean;
    readonly reason: any;
  }
}

/**
 * Node.js's `Buffer` where the program has Node.js's typings, else the
 * `Uint8Array` it extends.
 */
export type PathBuffer = typeof globalThis extends { Buffer: { from(text: string): infer B } } ? B : Uint8Array;

/** One directory of a {@link Measurement}'s breakdown. */
export interface MeasuredDirectory {
  /**
   * The path as the walk spells it: the root as given, then `/name` for each level.
   * Bytes that are not UTF-8 show as U+FFFD; {@link pathBuffer} has them exactly.
   */
  path: string;
  /** The path's exact bytes (made when read, so that a deep breakdown does not hold them all). */
  pathBuffer: PathBuffer;
  /** Bytes below it, as {@link MeasureOptions.size} says to count them. */
  size: bigint;
  /** Regular files counted in {@link size}. */
  files: number;
  /** Its subdirectories (real directories, not links, not excluded) in the order the directory lists them, down to `depth`. */
  children: MeasuredDirectory[];
}

/** An entry that could not be read, in `errors: 'collect'` mode. */
export interface UnreadablePlace {
  /** The path of the directory or entry, spelled as {@link MeasuredDirectory.path} is. */
  path: string;
  /** The path's exact bytes. */
  pathBuffer: PathBuffer;
  /** The errno name, e.g. `"EACCES"`. */
  code: string;
  /**
   * The system call that failed: `'lstat'` and `'open'` for `path` itself (its status,
   * opening it), `'openat'` for a directory below it that could not be opened,
   * `'getdents64'` for a directory whose names could not be read, `'fstatat'` for an
   * entry whose status could not be read.
   */
  syscall: 'lstat' | 'open' | 'openat' | 'getdents64' | 'fstatat';
  /** The system's reason, as `du` prints it: `"Permission denied"`. */
  reason: string;
  /** The walk's own text, e.g. `"IO error for operation on d/locked: Permission denied (os error 13)"`. */
  message: string;
}

/** What {@link measure} resolves to. */
export interface Measurement extends MeasuredDirectory {
  /** Every entry that could not be read, once each, in walk order; always empty in `'throw'` mode. */
  errors: UnreadablePlace[];
}

/** Progress of a {@link measure} call. */
export interface MeasureProgress {
  /** Bytes counted so far. */
  bytes: bigint;
  /** Work finished so far. */
  done: number;
  /** Work known so far (it grows while the tree is walked). */
  total: number;
}

export interface MeasureOptions {
  /** How many levels of subdirectories to report in `children` (default 0: none). */
  depth?: number;
  /**
   * The most threads the scan uses. Default: four fifths of the CPUs the process may
   * use (all of them up to 4), so that the JavaScript thread is not kept waiting.
   */
  concurrency?: number;
  /**
   * `'throw'` (default): reject exactly as `getFolderSize(path)` would, with the
   * first error in walk order. `'collect'`: errors below `path` do not reject;
   * `size` counts everything that could be read and `errors` lists each entry that
   * could not, once. Errors about `path` itself still reject.
   */
  errors?: 'throw' | 'collect';
  /** Once aborted, the scan stops and the promise rejects with `signal.reason`. */
  signal?: AbortSignal;
  /** Called now and then while the scan runs, and once at the end. */
  onProgress?: (progress: MeasureProgress) => void;
  /**
   * `'apparent'` (default): `st_size` of each regular file, as {@link getFolderSize}
   * counts. `'disk'`: the blocks allocated (`st_blocks * 512`) to every entry, the
   * root and directories included, as `du` counts.
   */
  size?: 'apparent' | 'disk';
  /**
   * `'each'` (default): a file with several hard links counts once for each name.
   * `'once'`: once per call, under its first name in walk order, as `du` counts.
   */
  hardLinks?: 'each' | 'once';
  /**
   * Glob patterns (`*.log`, `node_modules`, `build/*.o`), matched as `du --exclude`
   * matches them: a matching entry is not counted, a matching directory not entered.
   */
  exclude?: string | readonly string[];
  /** When true, directories on another file system than `path`'s are not entered (`du -x`). */
  oneFileSystem?: boolean;
}

/**
 * The size of the tree at `path`, walked by the scan engine on all the addon's
 * worker threads at once, with an optional breakdown by directory. With the
 * default options and the tree unchanged meanwhile, `size` is exactly
 * `await getFolderSize(path)`.
 *
 * @throws {FolderSizeError} with code `"StringExpected"` when `path` is not a string.
 * @throws {TypeError} with code `"ERR_INVALID_ARG_TYPE"` or `"ERR_INVALID_ARG_VALUE"`, or a
 *   {@link RangeError} with code `"ERR_OUT_OF_RANGE"`, for a bad option.
 *
 * @example
 * const { size, children } = await measure('node_modules', { depth: 1, size: 'disk' });
 */
export declare function measure(path: string, options?: MeasureOptions): Promise<Measurement>;
