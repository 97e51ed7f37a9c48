import { useCallback, useEffect, useRef, useState } from "react";
import type { AiContentState, ModelSelection, SceneContentState } from "../contract";
import { onEvent } from "../contract";
import { hasScriptBridge } from "../../lib/bridge";
import { errorMessage } from "../../lib/errors";
import { toast } from "../shell/stores";

export const EMPTY_AI_STATE: AiContentState = { current_result: null, is_generating: false, draft: null, thinking: null, progress: null, error: null };

export interface JobCommands<S> {
  read(taskId: string): Promise<S>;
  start(taskId: string, selection: ModelSelection): Promise<unknown>;
}

type JobState = AiContentState | SceneContentState;

// Follows one job of one transcript: reads its state after every change
// notice, applies only the newest read, and announces a run's failure once,
// when a read first shows it finished after it was seen running.
export function useAiJobState<S extends JobState>(taskId: string, commands: JobCommands<S>, empty: S) {
  const bridge = hasScriptBridge();
  const [state, setState] = useState<S>(empty);
  const [loading, setLoading] = useState(bridge);
  const [queryError, setQueryError] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [retry, setRetry] = useState(0);
  const requests = useRef(0);
  const wasGenerating = useRef(false);
  const following = useRef<string | null>(null);
  const startingRef = useRef(false);
  const generatingRef = useRef(false);
  const mounted = useRef(true);
  const commandsRef = useRef(commands);
  commandsRef.current = commands;

  const refresh = useCallback(async () => {
    const task = following.current;
    if (!task) return;
    const request = ++requests.current;
    try {
      const next = await commandsRef.current.read(task);
      if (following.current !== task || request !== requests.current) return;
      if (next.is_generating) wasGenerating.current = true;
      else if (wasGenerating.current) {
        wasGenerating.current = false;
        if (next.error) toast.error(errorMessage(next.error));
      }
      generatingRef.current = next.is_generating;
      setState(next);
      setQueryError(null);
      setLoading(false);
    } catch (error) {
      if (following.current !== task || request !== requests.current) return;
      setQueryError(errorMessage(error));
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    if (!bridge) return;
    wasGenerating.current = false;
    let unlisten: (() => void) | null = null;
    let active = true;
    onEvent("ai-content://changed", (payload) => {
      if (payload.task_id === taskId && following.current === taskId) void refresh();
    }).then(
      (stop) => {
        if (!active) return stop();
        unlisten = stop;
        following.current = taskId;
        void refresh();
      },
      (error) => {
        if (!active) return;
        setQueryError(errorMessage(error));
        setLoading(false);
      },
    );
    return () => {
      active = false;
      mounted.current = false;
      following.current = null;
      requests.current += 1;
      unlisten?.();
    };
  }, [bridge, taskId, retry, refresh]);

  const generate = useCallback(
    async (selection: ModelSelection) => {
      const task = following.current;
      if (!bridge || !task || startingRef.current || generatingRef.current) return;
      startingRef.current = true;
      setStarting(true);
      requests.current += 1;
      wasGenerating.current = true;
      try {
        await commandsRef.current.start(task, selection);
        if (following.current === task) await refresh();
      } catch (error) {
        wasGenerating.current = false;
        if (mounted.current) {
          toast.error(errorMessage(error));
          void refresh();
        }
      } finally {
        startingRef.current = false;
        if (mounted.current) setStarting(false);
      }
    },
    [bridge, refresh],
  );

  const retryQuery = useCallback(() => setRetry((r) => r + 1), []);
  return { state, loading, queryError, generating: starting || state.is_generating, generate, retryQuery };
}
