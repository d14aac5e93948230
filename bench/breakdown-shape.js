'use strict';
// What a whole breakdown (measure() at depth 2^32-1) looks like, for the checks.

// Walked without recursion (a chain 300,000 deep would overflow the stack): its
// nodes, its depth, the nodes whose size or file count is below that of their
// children together, and the deepest node's path length and size.
function breakdownShape(root) {
  let nodes = 0;
  let maxDepth = 0;
  let inconsistent = 0;
  let deepest = root;
  const stack = [[root, 0]];
  while (stack.length) {
    const [n, d] = stack.pop();
    nodes++;
    if (d > maxDepth) {
      maxDepth = d;
      deepest = n;
    }
    let size = 0n;
    let files = 0;
    for (const c of n.children) {
      size += c.size;
      files += c.files;
      stack.push([c, d + 1]);
    }
    if (n.size < size || n.files < files) inconsistent++;
  }
  return {
    size: String(root.size), files: root.files, nodes, maxDepth, inconsistent,
    deepestPathLength: deepest.path.length, deepestSize: String(deepest.size),
  };
}

module.exports = { breakdownShape };
