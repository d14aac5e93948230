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
