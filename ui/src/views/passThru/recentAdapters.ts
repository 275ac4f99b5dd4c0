// The adapters last connected to, newest first, kept in browser storage.

import { useEffect, useState } from "react";
import { RECENT_ADAPTERS_KEY, normalizeRecentIds, pushRecentId } from "../../connection";

function readStored(): string[] {
  try {
    const text = localStorage.getItem(RECENT_ADAPTERS_KEY);
    return normalizeRecentIds(text === null ? [] : JSON.parse(text));
  } catch {
    return [];
  }
}

/** The recent list, and `remember`; a non-empty `connectedId` is remembered whenever it changes. */
export function useRecentAdapters(connectedId: string | null | undefined): {
  recent: string[];
  remember: (id: string) => void;
} {
  const [recent, setRecent] = useState<string[]>(readStored);
  const remember = (id: string) => {
    if (id === "") return;
    setRecent((cur) => {
      const next = pushRecentId(cur, id);
      return next.length === cur.length && next.every((v, i) => v === cur[i]) ? cur : next;
    });
  };
  useEffect(() => {
    if (connectedId) remember(connectedId);
  }, [connectedId]);
  useEffect(() => {
    try {
      localStorage.setItem(RECENT_ADAPTERS_KEY, JSON.stringify(recent));
    } catch {
      // A full or locked storage only costs the list its next start.
    }
  }, [recent]);
  return { recent, remember };
}
