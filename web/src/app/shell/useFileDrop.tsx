import { Upload } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { onEvent } from "../../features/contract";
import { modelNoticeVisible } from "../../features/models/store";
import { toast } from "../../features/shell/stores";
import { useMediaImport } from "../../features/tasks/useMediaImport";
import { hasScriptBridge } from "../../lib/bridge";
import { errorMessage } from "../../lib/errors";

// Files and folders dropped onto the window take the road of picked files.
// The window shell reports the drop with its paths; the hover state comes from
// the page's own drag events. Both are off while the default model is prepared.
export function useFileDrop(): boolean {
  const { start } = useMediaImport();
  const startRef = useRef(start);
  startRef.current = start;
  const [hover, setHover] = useState(false);

  useEffect(() => {
    if (!hasScriptBridge()) return;
    let cancelled = false;
    let unlisten: (() => void) | null = null;
    // Entering a child element leaves its parent, and not every engine names
    // the element left for: the drag is over the window while more elements
    // were entered than left.
    let depth = 0;
    onEvent("pelmarotix://drag-drop", (payload) => {
      depth = 0;
      setHover(false);
      if (modelNoticeVisible()) return;
      const paths = Array.isArray(payload?.paths) ? payload.paths : [];
      if (paths.length > 0) void startRef.current(paths);
    }).then(
      (u) => (cancelled ? u() : (unlisten = u)),
      (error) => toast.error(errorMessage(error)),
    );

    // The window's web view lists dragged files as a uri-list (the shell hands
    // over only real paths on the drop); other engines say "Files".
    const carriesFiles = (e: DragEvent) => {
      const types = e.dataTransfer ? Array.from(e.dataTransfer.types) : [];
      return types.includes("Files") || types.includes("text/uri-list");
    };
    const enter = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      depth += 1;
      e.preventDefault();
      setHover(!modelNoticeVisible());
    };
    const over = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      setHover(!modelNoticeVisible());
    };
    const leave = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) setHover(false);
    };
    const drop = (e: DragEvent) => {
      e.preventDefault();
      depth = 0;
      setHover(false);
    };
    window.addEventListener("dragenter", enter);
    window.addEventListener("dragover", over);
    window.addEventListener("dragleave", leave);
    window.addEventListener("drop", drop);
    return () => {
      cancelled = true;
      unlisten?.();
      window.removeEventListener("dragenter", enter);
      window.removeEventListener("dragover", over);
      window.removeEventListener("dragleave", leave);
      window.removeEventListener("drop", drop);
    };
  }, []);

  return hover;
}

export function DropOverlay() {
  const { t } = useTranslation();
  return (
    <div data-testid="drop-overlay" className="window-shape pointer-events-none absolute inset-0 z-40 flex items-center justify-center bg-surface/80 p-6">
      <div className="flex h-full w-full flex-col items-center justify-center gap-3 rounded-2xl border-2 border-dashed border-primary text-primary">
        <Upload aria-hidden className="h-10 w-10" />
        <div className="text-base font-medium">{t("transcription:dropOverlay")}</div>
      </div>
    </div>
  );
}
