// The text shown for a failed logger connect.

type Translate = (key: string, values?: Record<string, unknown>) => string;

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

/** Turns a connect error into the user's language; unknown texts are shown as they are. */
export function mapConnectError(error: unknown, t: Translate): string {
  const text = errorText(error);
  if (text.includes("ERR_ALREADY_CONNECTED")) return t("errors.connection.already_connected");
  if (text.includes("ERR_CONNECTION_TIMEOUT")) return t("errors.connection.timeout");
  const withDetail = (prefix: string, key: string): string | null => {
    if (!text.startsWith(prefix)) return null;
    const message = text.slice(prefix.length).trim();
    return message === "" ? t(`${key}_unknown`) : t(key, { message });
  };
  return (
    withDetail("ERR_CONNECT_FAILED:", "errors.connection.failed") ??
    withDetail("ERR_CONNECT_THREAD_START:", "errors.connection.thread_start") ??
    (text.includes("ERR_CONNECT_THREAD_RESPONSE") ? t("errors.connection.thread_failed") : text)
  );
}
