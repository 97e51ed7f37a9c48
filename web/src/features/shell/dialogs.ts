import { platform } from "../../lib/bridge";
import { errorMessage } from "../../lib/errors";
import { toast } from "./stores";

export interface ConfirmOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
  okLabel?: string;
  cancelLabel?: string;
}

// The platform's message dialog with two labelled buttons; true for OK.
export async function confirmDialog(message: string, options: ConfirmOptions = {}): Promise<boolean> {
  const { title, kind = "info", okLabel = "Ok", cancelLabel = "Cancel" } = options;
  return platform.message(message, { title, kind, buttons: "ok_cancel", okLabel, cancelLabel });
}

export async function openExternalUrl(url: string): Promise<void> {
  try {
    await platform.openUrl(url);
  } catch (error) {
    toast.error(errorMessage(error));
    throw error;
  }
}
