import { callCommand } from "../contract";

export const getMcpSettings = () => callCommand("get_mcp_settings");
export const getMcpServerInfo = () => callCommand("get_mcp_server_info");
export const setMcpEnabled = (enabled: boolean) => callCommand("set_mcp_enabled", { enabled });
