// A dictionary: namespaces of message keys; a message is addressed by its dotted path.

export interface Dictionary {
  [name: string]: string | Dictionary;
}

/** The message at a dotted path, or undefined when there is none (or the path names a namespace). */
export function lookupMessage(dict: Dictionary | undefined, key: string): string | undefined {
  let node: string | Dictionary | undefined = dict;
  for (const part of key.split('.')) {
    if (node === undefined || typeof node === 'string') return undefined;
    node = Object.prototype.hasOwnProperty.call(node, part) ? node[part] : undefined;
  }
  return typeof node === 'string' ? node : undefined;
}

/** Every message's dotted path, in dictionary order. */
export function messageKeys(dict: Dictionary, prefix = ''): string[] {
  const keys: string[] = [];
  for (const [name, value] of Object.entries(dict)) {
    const path = prefix ? `${prefix}.${name}` : name;
    if (typeof value === 'string') keys.push(path);
    else keys.push(...messageKeys(value, path));
  }
  return keys;
}
