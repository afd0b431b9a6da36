// An in-memory stand-in for the registry API, handed to the page as its `fetch`.
// It answers the requests the registry page makes and records every one of them.

export interface SentRequest {
  method: string;
  path: string;
  query: URLSearchParams;
  body: unknown;
}

export interface Reply {
  status: number;
  body: unknown;
  contentType?: string;
  /** Content-Disposition, sent as UTF-8 bytes the way the station sends it. */
  disposition?: string;
}

/** `text` as a header value arrives in a browser: one character per UTF-8 byte. */
export function headerBytes(text: string): string {
  return String.fromCharCode(...new TextEncoder().encode(text));
}
export type Handler = (request: SentRequest) => Reply | Promise<Reply> | undefined;

export type StationRecord = {
  id: string;
  serialNo: string;
  uasCode: string;
  modelName: string;
  ownerName: string;
  createdAt: string;
  qrUrl: string;
  archiveUrl: string;
  downloadArchiveUrl: string;
  photo1Url: string | null;
  photo2Url: string | null;
  source: string;
};

let counter = 0;

export function makeRecord(serialNo: string, extra: Partial<StationRecord> = {}): StationRecord {
  counter += 1;
  const id = counter.toString(16).padStart(36, "0");
  return {
    id,
    serialNo,
    uasCode: `FPV${String(counter).padStart(8, "0")}`,
    modelName: "",
    ownerName: "",
    createdAt: `2024-05-01T08:00:${String(counter % 60).padStart(2, "0")}.000Z`,
    qrUrl: `http://127.0.0.1:8787/r/${id}`,
    archiveUrl: `/r/${id}`,
    downloadArchiveUrl: `/api/records/${id}/archive`,
    photo1Url: null,
    photo2Url: null,
    source: "local",
    ...extra,
  };
}

export class FakeStation {
  records: StationRecord[] = [];
  requests: SentRequest[] = [];
  archiveStatus: "synced" | "pending" = "synced";
  /** Consulted before the built-in routes; return undefined to fall through. */
  handler: Handler | undefined;

  /** The page's `fetch`: answers from the routes below (or `handler`) and records the request. */
  readonly fetch = (input: string, init?: RequestInit): Promise<Response> => this.answer(input, init);

  requestsTo(method: string, path: string): SentRequest[] {
    return this.requests.filter((r) => r.method === method && r.path === path);
  }

  private async answer(input: string, init?: RequestInit): Promise<Response> {
    const url = new URL(input, "http://127.0.0.1:8787");
    const body = typeof init?.body === "string" ? JSON.parse(init.body) : undefined;
    const request: SentRequest = { method: init?.method ?? "GET", path: url.pathname, query: url.searchParams, body };
    this.requests.push(request);
    const reply = await (this.handler?.(request) ?? this.route(request));
    const text = typeof reply.body === "string" ? reply.body : JSON.stringify(reply.body);
    const headers: Record<string, string> = { "content-type": reply.contentType ?? "application/json" };
    if (reply.disposition !== undefined) headers["content-disposition"] = headerBytes(reply.disposition);
    return new Response(text, { status: reply.status, headers });
  }

  /** The list's matching rule, as the station applies it: a case-insensitive part of any of the four texts. */
  matching(query: string): StationRecord[] {
    const q = query.toLowerCase();
    return this.records.filter((r) =>
      [r.serialNo, r.uasCode, r.modelName, r.ownerName].some((v) => v.toLowerCase().includes(q)),
    );
  }

  private route(request: SentRequest): Reply {
    const { method, path } = request;
    const ok = (body: unknown): Reply => ({ status: 200, body });
    if (method === "GET" && path === "/api/records") {
      const page = Number(request.query.get("page") ?? "1");
      const size = Number(request.query.get("pageSize") ?? "20");
      const matches = this.matching(request.query.get("q") ?? "");
      const totalPages = Math.ceil(matches.length / size);
      return ok({
        page,
        pageSize: size,
        records: matches.slice((page - 1) * size, page * size),
        total: matches.length,
        totalPages,
      });
    }
    if (method === "GET" && path === "/api/archive/status") return ok({ archiveStatus: this.archiveStatus });
    if (method === "POST" && path === "/api/archive/retry") return ok({ archiveStatus: "synced" });
    if (method === "POST" && path === "/api/records") {
      const body = request.body as Record<string, string>;
      const existing = this.records.find((r) => r.serialNo === body.serialNo);
      const record = existing ?? makeRecord(body.serialNo ?? "");
      record.modelName = body.modelName ?? "";
      record.ownerName = body.ownerName ?? "";
      if (body.uasCode) record.uasCode = body.uasCode;
      if (body.photo1) record.photo1Url = `/api/records/${record.id}/photos/1`;
      if (body.photo2) record.photo2Url = `/api/records/${record.id}/photos/2`;
      if (!existing) this.records.unshift(record);
      return ok({ archiveStatus: this.archiveStatus, existing: existing !== undefined, record });
    }
    const match = /^\/api\/records\/([0-9a-f]{36})$/.exec(path);
    const record = match ? this.records.find((r) => r.id === match[1]) : undefined;
    if (match && !record) return { status: 404, body: { error: "档案不存在" } };
    if (record && method === "PATCH") {
      const body = request.body as Record<string, string | null>;
      record.modelName = body.modelName ?? "";
      record.ownerName = body.ownerName ?? "";
      for (const n of [1, 2] as const) {
        const value = body[`photo${n}`];
        if (value === null) record[`photo${n}Url`] = null;
        else if (typeof value === "string") record[`photo${n}Url`] = `/api/records/${record.id}/photos/${n}`;
      }
      return ok({ archiveStatus: this.archiveStatus, record });
    }
    if (record && method === "DELETE") {
      this.records = this.records.filter((r) => r !== record);
      return ok({ archiveStatus: this.archiveStatus, deleted: true });
    }
    if (method === "POST" && path.startsWith("/api/export/")) {
      const body = request.body as { query?: string; ids?: string[] };
      const count = body.query !== undefined ? this.matching(body.query).length : (body.ids ?? []).length;
      if (count > 10_000) return { status: 400, body: { error: "一次最多导出 10000 条记录，请缩小搜索范围" } };
      const name = path.endsWith("archive") ? `Vantor-档案库-20261214-${count}条.zip` : `Vantor-登记记录-20261214-${count}条.xlsx`;
      return { status: 200, body: "PK\u0003\u0004", contentType: "application/zip", disposition: `attachment; filename="${name}"` };
    }
    return { status: 404, body: { error: "页面不存在" } };
  }
}

/** A reply that is sent only when `release` is called. */
export function deferred(): { reply: Promise<Reply>; release: (reply: Reply) => void } {
  let release!: (reply: Reply) => void;
  const reply = new Promise<Reply>((resolve) => {
    release = resolve;
  });
  return { reply, release };
}
