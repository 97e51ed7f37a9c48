import { ChevronRight, FolderOpen } from "lucide-react";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/Button";
import { cn } from "../../lib/cn";

export function Card({ children, heading }: { children: ReactNode; heading?: string }) {
  return (
    <section>
      {heading && <h2 className="mb-2 px-1 text-sm font-medium text-gray-500">{heading}</h2>}
      <div className="divide-y divide-gray-200 rounded-xl border border-gray-200 bg-surface">{children}</div>
    </section>
  );
}

export function Row({ title, description, children }: { title: ReactNode; description?: ReactNode; children?: ReactNode }) {
  return (
    <div className="flex min-h-16 items-center justify-between gap-4 p-5">
      <div className="min-w-0">
        <div className="text-sm font-medium text-gray-900">{title}</div>
        {description && <div className="mt-0.5 text-xs text-gray-500">{description}</div>}
      </div>
      {children}
    </div>
  );
}

export function LinkRow({ title, onClick, testId }: { title: string; onClick(): void; testId?: string }) {
  return (
    <button type="button" data-testid={testId} onClick={onClick} className="flex min-h-16 w-full items-center justify-between gap-4 p-5 text-left hover:bg-gray-50">
      <span className="text-sm font-medium text-gray-900">{title}</span>
      <ChevronRight className="h-4 w-4 text-gray-400" />
    </button>
  );
}

interface PathSettingRowProps {
  title: string;
  path: string;
  placeholder: string;
  changeDisabled?: boolean;
  onOpen(): void;
  onChange(): void;
}

export function PathSettingRow({ title, path, placeholder, changeDisabled, onOpen, onChange }: PathSettingRowProps) {
  const { t } = useTranslation();
  return (
    <Row title={title}>
      {/* The field gives way in a narrow window, so the label stays whole. */}
      <div className="flex w-80 min-w-[10rem] items-center gap-2">
        <div className="flex h-9 min-w-0 flex-1 items-center rounded-lg border border-gray-200 bg-gray-50 pl-3 pr-1">
          <div title={path || undefined} className={cn("min-w-0 flex-1 truncate text-xs", path ? "text-gray-700" : "text-gray-500")}>
            {path || placeholder}
          </div>
          <button
            type="button"
            aria-label={t("settings:pathSetting.open")}
            title={t("settings:pathSetting.open")}
            disabled={!path}
            onClick={onOpen}
            className="rounded-md p-1.5 text-gray-500 hover:bg-gray-200 disabled:opacity-40"
          >
            <FolderOpen className="h-4 w-4" />
          </button>
        </div>
        <Button size="sm" disabled={changeDisabled} onClick={onChange}>
          {t("settings:pathSetting.change")}
        </Button>
      </div>
    </Row>
  );
}
