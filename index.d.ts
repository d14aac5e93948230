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

/** One directory of a {@link Measurement}'s breakdown. */
export interface MeasuredDirectory {
  /** The path as the walk spells it: the root as given, then `/name` for each level. */
  path: string;
  /** Bytes of the regular files below it, counted as {@link getFolderSize} counts them. */
  size: bigint;
  /** Its subdirectories (real directories, not links) in the order the directory lists them, down to `depth`. */
  children: MeasuredDirectory[];
}

/** A place that could not be read, in `errors: 'collect'` mode. */
export interface UnreadablePlace {
  /** The path of the folder or entry, as the walk spells it. */
  path: string;
  /** The walk's own text, e.g. `"IO error for operation on d/locked: Permission denied (os error 13)"`. */
  message: string;
  /** The errno name, e.g. `"EACCES"`. */
  code: string | undefined;
}

/** What {@link measure} resolves to. */
export interface Measurement extends MeasuredDirectory {
  /** Every place that could not be read, once each, in walk order; always empty in `'throw'` mode. */
  errors: UnreadablePlace[];
}

/** Progress of a {@link measure} call. */
export interface MeasureProgress {
  /** Bytes counted so far. */
  bytes: bigint;
  /** Walks finished. */
  done: number;
  /** Walks planned so far (it grows while the tree is split). */
  total: number;
}

/**
 * An `AbortSignal`, declared by the little of its shape that is needed here, so
 * that the declarations need neither the DOM nor Node.js typings.
 */
export interface AbortSignalLike {
  readonly aborted: boolean;
  readonly reason?: unknown;
}

export interface MeasureOptions {
  /** How many levels of subdirectories to report in `children` (default 0: none). */
  depth?: number;
  /**
   * How many walks run at once (default `os.availableParallelism()`). When it is
   * at least the number of CPUs (the addon's thread pool), more walks wait in the
   * pool's queue: about 16 ms of work per thread, judged by how fast walks finish.
   */
  concurrency?: number;
  /**
   * `'throw'` (default): reject exactly as `getFolderSize(path)` would, with the
   * first error in walk order. `'collect'`: walk errors do not reject; `size`
   * counts every regular file that could be read and `errors` lists each
   * unreadable place once. Errors about `path` itself still reject.
   */
  errors?: 'throw' | 'collect';
  /** Once aborted, no further walk is handed out and the promise rejects with `signal.reason` at once. */
  signal?: AbortSignalLike;
  /** Called as walks finish, and once at the end. */
  onProgress?: (progress: MeasureProgress) => void;
}

/**
 * The size of the tree at `path`, measured by many {@link getFolderSize} walks at
 * once, with an optional breakdown by directory. With the tree unchanged
 * meanwhile, `size` is exactly `await getFolderSize(path)`.
 *
 * @throws {FolderSizeError} with code `"StringExpected"` when `path` is not a string.
 * @throws {TypeError} with code `"ERR_INVALID_ARG_TYPE"` or `"ERR_INVALID_ARG_VALUE"` for a bad option.
 *
 * @example
 * const { size, children } = await measure('node_modules', { depth: 1 });
 */
export declare function measure(path: string, options?: MeasureOptions): Promise<Measurement>;
