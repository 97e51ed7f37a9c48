import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "../shell/stores";
import { hasScriptBridge } from "../../lib/bridge";
import { errorMessage } from "../../lib/errors";

// One general setting kept by a page: read once, written on change; the value
// moves only when the back end has stored it.
export function usePersistedSetting<T>(get: () => Promise<T>, put: (value: T) => Promise<T>, fallback: T) {
  const bridge = hasScriptBridge();
  const [value, setValue] = useState<T>(fallback);
  const [ready, setReady] = useState(!bridge);
  const busy = useRef(false);
  const loaded = useRef(!bridge);

  useEffect(() => {
    if (!bridge) return;
    let cancelled = false;
    get().then(
      (v) => {
        if (cancelled) return;
        loaded.current = true;
        setValue(v);
        setReady(true);
      },
      (error) => !cancelled && toast.error(errorMessage(error)),
    );
    return () => {
      cancelled = true;
    };
    // Read once when first shown.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const update = useCallback(
    async (next: T) => {
      if (!loaded.current || busy.current) return;
      if (!bridge) return setValue(next);
      busy.current = true;
      setReady(false);
      try {
        setValue(await put(next));
      } catch (error) {
        toast.error(errorMessage(error));
      } finally {
        busy.current = false;
        setReady(true);
      }
    },
    [bridge, put],
  );

  return { value, ready, update };
}
