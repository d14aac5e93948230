'use strict';
// The few node:fs calls that measure() makes itself: a directory's names in its
// stream's order (fs.opendir, never the sorted fs.readdir), each joined to its
// directory the way the native walk spells paths, and the counting status read of
// a name that is not a directory.

const fs = require('node:fs');
const fsp = require('node:fs/promises');

// Names fetched per read of a directory stream: on this thread, Node's default
// (a larger buffer costs memory, not time); on the thread pool, more, since
// each read is a round trip.
const SYNC_BUFFER = 32;
const ASYNC_BUFFER = 256;

/** `name` below `dir`, with a single separator after a `dir` that already ends in one. */
function joinPath(dir, name) {
  return dir.endsWith('/') ? `${dir}${name}` : `${dir}/${name}`;
}

// Adds the next name to `out`, or returns false once more than `nonDirLimit`
// names that are not directories have been seen.
function take(out, dirPath, dirent, nonDirLimit) {
  const isDir = dirent.isDirectory();
  if (!isDir && ++out.nonDirs > nonDirLimit) return false;
  out.entries.push({ path: joinPath(dirPath, dirent.name), isDir });
  return true;
}

/**
 * The entries of `dirPath` as [{ path, isDir }] in stream order; null when the
 * directory holds more than `nonDirLimit` names that are not directories, and
 * undefined when it holds more than `maxEntries` names in all (so that a listing
 * on the JavaScript thread stays short). Throws when the directory cannot be
 * opened or read.
 */
function listSync(dirPath, nonDirLimit = Infinity, maxEntries = Infinity) {
  const out = { entries: [], nonDirs: 0 };
  const dir = fs.opendirSync(dirPath, { bufferSize: SYNC_BUFFER });
  try {
    for (let dirent; (dirent = dir.readSync()) !== null;) {
      if (!take(out, dirPath, dirent, nonDirLimit)) return null;
      if (out.entries.length > maxEntries) return undefined;
    }
  } finally {
    dir.closeSync();
  }
  return out.entries;
}

/** listSync on the thread pool. */
async function listAsync(dirPath, nonDirLimit = Infinity) {
  const out = { entries: [], nonDirs: 0 };
  const dir = await fsp.opendir(dirPath, { bufferSize: ASYNC_BUFFER });
  try {
    for (let dirent; (dirent = await dir.read()) !== null;) {
      if (!take(out, dirPath, dirent, nonDirLimit)) return null;
    }
  } finally {
    await dir.close().catch(() => {}); // a failed close loses nothing that was read
  }
  return out.entries;
}

// What the walk adds for an entry: a regular file's apparent size, else nothing.
const counted = (stats) => (stats.isFile() ? stats.size : 0n);

/** The bytes that `path` adds (lstat, links not followed), or null when its status cannot be read. */
function countedSizeSync(path) {
  try {
    return counted(fs.lstatSync(path, { bigint: true }));
  } catch {
    return null;
  }
}

async function countedSizeAsync(path) {
  try {
    return counted(await fsp.lstat(path, { bigint: true }));
  } catch {
    return null;
  }
}

/** The link count of `path` itself (lstat), or null when its status cannot be read. */
function linkCountSync(path) {
  try {
    return fs.lstatSync(path).nlink;
  } catch {
    return null;
  }
}

module.exports = { listSync, listAsync, countedSizeSync, countedSizeAsync, linkCountSync };
