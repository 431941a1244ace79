// The design preview's address parameters of the Claude window: `chat`
// opens that conversation, `mode=computer` switches to Computer mode,
// `task` then starts that computer task and `say` sends that message. The
// window reads them outside the program only.

export interface ChatParams {
  chat: string | null;
  mode: 'chat' | 'computer' | null;
  task: string | null;
  say: string | null;
}

const given = (value: string | null): string | null => (value === null || value.trim() === '' ? null : value);

export function parseChatParams(search: string): ChatParams {
  const query = new URLSearchParams(search);
  const chat = query.get('chat');
  const mode = query.get('mode');
  return {
    chat: chat === '' ? null : chat,
    mode: mode === 'computer' || mode === 'chat' ? mode : null,
    task: given(query.get('task')),
    say: given(query.get('say')),
  };
}
