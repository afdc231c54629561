// Event subscriptions owned by a workspace: a slot per subscription, released together when the
// route is left. A registration that completes after its slot was closed is released at once,
// so a late listener never writes into a detached view.
import { Api } from './api.js';

export function listenEvent(event, handler, bucket) {
  const slot = { closed: false, unlisten: null, error: null, ready: null };
  bucket?.add?.(slot);
  slot.ready = (async () => {
    try {
      const release = await Api.listen(event, (e) => {
        if (!slot.closed) handler(e?.payload);
      });
      if (slot.closed) {
        try { await release(); } catch { /* ignored */ }
      } else {
        slot.unlisten = release;
      }
    } catch (error) {
      slot.error = error;
    }
  })();
  return slot;
}

export async function readyEvents(slots) {
  await Promise.all([...slots].map((s) => s.ready));
  for (const s of slots) if (s.error) return s.error;
  return null;
}

export function releaseEvents(bucket) {
  for (const slot of [...bucket]) {
    slot.closed = true;
    if (slot.unlisten) {
      try { Promise.resolve(slot.unlisten()).catch(() => {}); } catch { /* ignored */ }
      slot.unlisten = null;
    }
  }
  bucket.clear();
}
