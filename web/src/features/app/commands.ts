import { callCommand } from "../contract";

export const setTrayMenuLabels = (mainWindow: string, quit: string) => callCommand("set_tray_menu_labels", { mainWindow, quit });
export const exportLogs = (path: string) => callCommand("export_logs", { path });
export const openPermissionSettings = (permission: "microphone" | "systemAudio") =>
  callCommand("open_permission_settings", { permission });
export const takeReadOnlyDataFolder = () => callCommand("take_read_only_data_folder");
