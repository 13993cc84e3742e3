// What the entry page learns from its address: whether it is a secondary window and
// which route it was opened on ("uri" is percent-encoded and decoded once by URLSearchParams).
export interface PageParams {
  secondary: boolean;
  route: string | null;
}

export function readPageParams(search: string): PageParams {
  const params = new URLSearchParams(search);
  const route = params.get("uri");
  return {
    secondary: params.get("window") === "secondary",
    route: route !== null && route.trim() !== "" ? route.trim() : null,
  };
}
