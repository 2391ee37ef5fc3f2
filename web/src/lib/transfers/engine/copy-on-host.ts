// Within one host: files copied by the host itself, one record a file, all ended by the host's one
// answer.

import { errorText } from '$lib/native/bridge';
import { isTerminal, type CopyItem, type TransferRecord } from '../types';
import { applyPatch, type EngineContext, type Patch } from './context';

export async function copyOnHost(
  ctx: EngineContext,
  sessionId: string,
  destDir: string,
  items: readonly CopyItem[]
): Promise<void> {
  if (items.length === 0) return;
  const deviceId = ctx.session(sessionId)?.targetDeviceId;
  const ids: number[] = [];
  const made: TransferRecord[] = items.map((item) => {
    const id = ctx.takeId();
    ids.push(id);
    return {
      id,
      sessionId,
      ...(deviceId ? { targetDeviceId: deviceId } : {}),
      direction: 'copy',
      srcPath: item.srcPath,
      destPath: item.destPath,
      name: item.name,
      totalBytes: item.size,
      transferredBytes: 0,
      state: 'running',
      startedAt: ctx.now(),
      ackedOffset: 0,
      pressureLevel: 0
    };
  });
  ctx.setList([...ctx.list(), ...made]);
  const mark = (patch: (r: TransferRecord) => Patch) =>
    ctx.setList(ctx.list().map((r) => (ids.includes(r.id) && !isTerminal(r.state) ? applyPatch(r, patch(r)) : r)));
  try {
    await ctx.deps.fileOps.copyPaths(
      sessionId,
      items.map((i) => i.srcPath),
      destDir
    );
    mark((r) => ({ state: 'completed', transferredBytes: r.totalBytes, error: undefined }));
  } catch (err) {
    const text = errorText(err);
    mark(() => ({ state: 'failed', error: text }));
    throw err;
  }
}
