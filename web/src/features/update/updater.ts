// The shell's updater, reached through the bridge: a check answers the held
// update's handle, the download reports progress as events of its own.
import { invokeCommand, listenEvent } from "../../lib/bridge";

export interface UpdateHandle {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: Record<string, unknown>;
  // The key of the text saying why this program cannot install it, or null.
  installBlock?: string | null;
  // Whether the start-up check may install it without asking.
  autoInstall?: boolean;
  // What happened to this version's last automatic attempt ("installed",
  // "failed", "refused", "cancelled", "started"), or null.
  lastAttempt?: string | null;
  // Where the package is kept when it must be installed by hand.
  manualPackagePath?: string | null;
  // The terminal command that installs the kept package, checking its signature as root.
  manualInstallCommand?: string | null;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: Record<string, never> };

export const UPDATE_PROGRESS_EVENT = "updater://download-progress";

export async function checkForUpdate(): Promise<UpdateHandle | null> {
  const answer = await invokeCommand<UpdateHandle | null>("shell:updater.check");
  return answer ?? null;
}

export async function downloadAndInstall(rid: number, automatic: boolean, onEvent: (event: DownloadEvent) => void): Promise<void> {
  const unlisten = await listenEvent<{ rid: number } & DownloadEvent>(UPDATE_PROGRESS_EVENT, ({ payload }) => {
    if (payload.rid === rid) onEvent(payload);
  });
  try {
    await invokeCommand("shell:updater.download_and_install", { rid, automatic });
  } finally {
    unlisten();
  }
}

export const closeResource = (rid: number) => invokeCommand<null>("shell:resources.close", { rid });
