// The design preview's address parameters of the Claude window: `chat`
// opens that conversation, `say` then sends that message. The window reads
// them outside the program only.

export interface ChatParams {
  chat: string | null;
  say: string | null;
}

export function parseChatParams(search: string): ChatParams {
  const query = new URLSearchParams(search);
  const chat = query.get('chat');
  const say = query.get('say');
  return { chat: chat === '' ? null : chat, say: say === null || say.trim() === '' ? null : say };
}
